/*
 * Exposes the FastAPI truth-capsule query to Python. The call's keyword arguments are read into an
 * atlas::TruthCapsuleRequest, atlas::fastapi_truth_capsule runs on the engine, and the resulting
 * capsule is turned into JSON and then into a Python object. Each step reports failure by
 * returning false, null or a failed Result, and the entry point then returns null with a Python
 * exception set, either by the readers themselves or through raise_atlas_error. The JSON
 * conversion calls InterruptCheck::step before each item and each unresolved edge, so a long
 * conversion can stop with an error partway through.
 */
#include "py/atlas_capsule.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "atlas/interrupt_check.hpp"
#include "atlas/truth_capsule.hpp"
#include "py/binding/args.hpp"
#include "py/binding_error.hpp"
#include "py/convert.hpp"

namespace kolma::py {

namespace {

// A keyword's value: null when the key is missing or holds None.
PyObject* keyword(PyObject* kwargs, const char* key) {
  if (kwargs == nullptr) return nullptr;
  // The result is a borrowed reference and is never released here. An explicit None is handled
  // exactly like a missing key.
  PyObject* value = PyDict_GetItemString(kwargs, key);  // borrowed
  return value == Py_None ? nullptr : value;
}

void raise_cannot_cast(PyObject* value, const char* target) {
  PyErr_SetString(PyExc_TypeError, cannot_cast_text(value, target).c_str());
}

// Each reader returns false with the Python error set; an absent key leaves
// `out` as it was (the request's default).
bool kwarg_string(PyObject* kwargs, const char* key, std::optional<std::string>& out) {
  PyObject* value = keyword(kwargs, key);
  if (value == nullptr) return true;
  if (!PyUnicode_Check(value)) {
    raise_cannot_cast(value, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // Lone surrogates fail here with the interpreter's own encoding error.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return false;
  // The returned size is used instead of a terminator, so an embedded NUL character stays inside
  // the string.
  out = std::string(utf8, static_cast<std::size_t>(size));
  return true;
}

bool is_numpy_bool(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  // If reading __module__ fails, or the value is not a str, the result is simply "not a NumPy
  // bool": the error is cleared, not raised.
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  const char* name = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view type_name = _PyType_Name(type);
  // Only a type whose __module__ is exactly "numpy" and whose name is "bool_" or "bool" passes. A
  // subclass defined in another module has a different __module__ and is rejected.
  return std::string_view(name) == "numpy" && (type_name == "bool_" || type_name == "bool");
}

bool kwarg_bool(PyObject* kwargs, const char* key, bool& out) {
  PyObject* value = keyword(kwargs, key);
  if (value == nullptr) return true;
  if (PyBool_Check(value)) {
    out = value == Py_True;
    return true;
  }
  if (!is_numpy_bool(value)) {
    raise_cannot_cast(value, "bool");
    return false;
  }
  // The truth value comes straight from the type's nb_bool slot. A negative result means the slot
  // raised, and that error is passed on.
  auto to_bool = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(value), Py_nb_bool));
  if (to_bool == nullptr) {
    PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                 _PyType_Name(Py_TYPE(value)));
    return false;
  }
  const int truth = to_bool(value);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool kwarg_u32(PyObject* kwargs, const char* key, uint32_t& out) {
  PyObject* value = keyword(kwargs, key);
  if (value == nullptr) return true;
  // extract_uint enforces the UINT32_MAX bound, so the cast below loses no bits.
  auto v = extract_uint(value, key, UINT32_MAX);
  if (!v) return false;
  out = static_cast<uint32_t>(*v);
  return true;
}

// The keywords in their fixed reading order; the first bad one is reported
// and the later ones are not looked at. Other keys are ignored.
std::optional<atlas::TruthCapsuleRequest> read_request(PyObject* kwargs) {
  atlas::TruthCapsuleRequest r;
  std::optional<std::string> mode;
  // The short-circuiting && gives the fixed reading order. Fields read before a failure are
  // already written into r, but r is then discarded.
  const bool ok = kwarg_string(kwargs, "method", r.method) && kwarg_string(kwargs, "path", r.path) &&
                  kwarg_string(kwargs, "operation_id", r.operation_id) &&
                  kwarg_string(kwargs, "handler_qualified_name", r.handler_qualified_name) &&
                  kwarg_string(kwargs, "mode", mode) && kwarg_bool(kwargs, "strict", r.strict) &&
                  kwarg_u32(kwargs, "max_spans", r.max_spans) &&
                  kwarg_u32(kwargs, "max_dependency_depth", r.max_dependency_depth) &&
                  kwarg_u32(kwargs, "max_call_depth", r.max_call_depth) &&
                  kwarg_u32(kwargs, "max_call_nodes", r.max_call_nodes) &&
                  kwarg_bool(kwargs, "include_snippets", r.include_snippets) &&
                  kwarg_u32(kwargs, "snippet_max_lines", r.snippet_max_lines);
  if (!ok) return std::nullopt;
  // mode is read into its own optional, so the request keeps its default mode unless a str is
  // given.
  if (mode) r.mode = std::move(*mode);
  return r;
}

using nlohmann::json;

// An empty optional becomes JSON null, so the key is always present.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

atlas::Result<json> group_to_json(const std::vector<atlas::CapsuleItem>& group, atlas::InterruptCheck& check) {
  json array = json::array();
  for (const atlas::CapsuleItem& item : group) {
    // The check runs before each item, so an empty group calls it not at all, and an interruption
    // abandons the whole conversion.
    if (auto st = check.step(); !st) return atlas::fail(std::move(st.error()));
    const atlas::CapsuleSpan& s = item.span;
    json o = {{"evidence", item.evidence},
              {"span",
               {{"end_line", s.end_line},
                {"file_path", s.file_path},
                {"hash", optional_text(s.hash)},
                {"kind", s.kind},
                {"snippet", optional_text(s.snippet)},
                {"start_line", s.start_line},
                {"symbol", optional_text(s.symbol)}}}};
    // serialize_score adds the score fields to the same object as evidence and span.
    serialize_score(o, item.score);
    array.push_back(std::move(o));
  }
  return array;
}

}  // namespace

atlas::Result<json> truth_capsule_to_json(const atlas::TruthCapsule& c) {
  // A capsule can hold as many items and edges as the index has rows.
  atlas::InterruptCheck check{"while converting the truth capsule"};
  const atlas::CapsuleGroups& g = c.groups;
  json groups = json::object();
  // nlohmann::json objects keep their keys sorted, so the groups come out in alphabetical key
  // order, whatever order this list uses.
  for (const auto& [name, group] : {std::pair{"route_wiring", &g.route_wiring}, {"handler", &g.handler},
                                    {"dependencies", &g.dependencies}, {"middleware", &g.middleware},
                                    {"exceptions", &g.exceptions}, {"schemas", &g.schemas},
                                    {"call_slice", &g.call_slice}, {"tests", &g.tests}}) {
    auto items = group_to_json(*group, check);
    if (!items) return atlas::fail(std::move(items.error()));
    groups[name] = std::move(*items);
  }
  json unresolved = json::array();
  for (const atlas::UnresolvedEdge& e : c.unresolved) {
    if (auto st = check.step(); !st) return atlas::fail(std::move(st.error()));
    unresolved.push_back({{"detail", e.detail}, {"kind", e.kind}, {"location", optional_text(e.location)}});
  }
  return json{
      {"capsule_id", c.capsule_id},
      {"endpoint",
       {{"handler_qualified_name", c.endpoint.handler_qualified_name},
        {"method", optional_text(c.endpoint.method)},
        {"operation_id", optional_text(c.endpoint.operation_id)},
        {"path_template", optional_text(c.endpoint.path_template)}}},
      {"groups", std::move(groups)},
      {"is_partial", c.is_partial},
      {"mode", c.mode},
      {"resolved_by", c.resolved_by},
      {"stats",
       {{"cache_hit", c.stats.cache_hit},
        {"db_queries", c.stats.db_queries},
        {"elapsed_ms", c.stats.elapsed_ms},
        {"files_parsed", c.stats.files_parsed},
        {"files_read", c.stats.files_read}}},
      {"strict", c.strict},
      {"unresolved", std::move(unresolved)},
  };
}

PyObject* fastapi_truth_capsule_call(atlas::Atlas& engine, PyObject* kwargs) {
  auto request = read_request(kwargs);
  if (!request) return nullptr;
  auto capsule = atlas::fastapi_truth_capsule(engine, *request);
  // Engine errors and conversion errors both go through raise_atlas_error, and its result is
  // returned to Python as is.
  if (!capsule) return raise_atlas_error(std::move(capsule.error()));
  auto value = truth_capsule_to_json(*capsule);
  if (!value) return raise_atlas_error(std::move(value.error()));
  // release hands the new reference over to the interpreter.
  return json_to_py(*value).release();
}

}  // namespace kolma::py
