/*
 * Builds a Python class named ArtifactKind whose upper-case attributes hold the artifact kind
 * texts as str values. The heap type is created on first request and cached in a function-local
 * static. Python code cannot instantiate it, so kind_repr and kind_dealloc serve only instances
 * made from native code.
 */
#include "py/artifact_kind.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "atlas/artifact.hpp"
#include "py/binding/native_object.hpp"
#include "py/convert.hpp"

namespace kolma::py {
namespace {

// The instance layout the type declares: the kind's index into the engine's
// kind table. The module never creates instances.
struct KindValue {
  uint8_t index;
};
using KindObject = NativeObject<KindValue>;

PyObject* kind_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    return with_native<KindValue>(self, artifact_kind_type(), "ArtifactKind", nullptr, Use::Shared,
                                  [](KindValue& k) -> PyObject* {
                                    // The modulo keeps any stored index within the nine table
                                    // entries. The text is upper-cased byte by byte, so a text
                                    // "method" would print as "ArtifactKind.METHOD".
                                    std::string text(atlas::kArtifactKindTexts[k.index % 9]);
                                    std::transform(text.begin(), text.end(), text.begin(),
                                                   [](unsigned char c) { return std::toupper(c); });
                                    return new_str("ArtifactKind." + text).release();
                                  });
  });
}

void kind_dealloc(PyObject* self) { dealloc_native<KindValue>(self, nullptr); }

PyTypeObject* create_type() {
  static char doc[] = "Artifact kind enumeration exposed to Python.\n\nRepresents the classification of a code artifact.";
  static PyType_Slot slots[] = {
      {Py_tp_doc, doc},
      {Py_tp_repr, reinterpret_cast<void*>(kind_repr)},
      {Py_tp_dealloc, reinterpret_cast<void*>(kind_dealloc)},
      {0, nullptr},
  };
  PyTypeObject* type = make_heap_type("builtins.ArtifactKind", sizeof(KindObject), Py_TPFLAGS_DISALLOW_INSTANTIATION, slots);
  if (type == nullptr) return nullptr;
  // Only the first eight table texts become attributes, paired with these names by position, so
  // both arrays must keep the same order.
  static constexpr const char* kNames[] = {"FUNCTION", "ASYNC_FUNCTION", "CLASS", "METHOD",
                                           "ENDPOINT", "CONTRACT",       "MODEL", "CONSTANT"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    Ref value = new_str(atlas::kArtifactKindTexts[i]);
    // On failure the partly built type is released and null is returned, so the caller sees the
    // Python error.
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), kNames[i], value.get()) < 0) {
      Py_DECREF(type);
      return nullptr;
    }
  }
  return type;
}

}  // namespace

PyTypeObject* artifact_kind_type() {
  static PyTypeObject* type = nullptr;
  // A failed creation leaves the static null, so the next call tries again.
  if (type == nullptr) type = create_type();
  return type;
}

}  // namespace kolma::py
