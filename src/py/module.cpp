/*
 * Builds the kolma_native module once per process and hands the same object back to later imports.
 * module_entry records the first importing interpreter's ID in an atomic and refuses every other
 * interpreter. It then returns the cached module, or creates one and fills it through init_module.
 * Each public name goes through add_public_name, so __all__ lists names in the order they were
 * added. A failure at any step drops the new module and returns nullptr with the Python error set.
 */
#include "py/module.hpp"

#include <atomic>
#include <cstdint>

#include "py/artifact_kind.hpp"
#include "py/atlas_class.hpp"
#include "py/binding/panic.hpp"
#include "py/binding/ref.hpp"
#include "py/firewall.hpp"
#include "py/functions.hpp"

namespace kolma::py {
namespace {

// -1 means no interpreter has imported the module yet.
std::atomic<int64_t> g_first_interpreter{-1};
// Holds the extra reference taken after a successful init.
PyObject* g_module = nullptr;  // one module object per process, never freed

// No method table: functions are added by hand in init_module so that they also land in __all__.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "kolma_native",
    "Python module definition.\n"
    "\n"
    "Exposes:\n"
    "- Atlas: Main class for codebase indexing\n"
    "- ArtifactKind: Enumeration of artifact types\n"
    "- version(): Get module version\n"
    "- init_logging(): Initialize logging",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Adds one public name: `__all__` is extended before the attribute is set.
int add_public_name(PyObject* module, const char* name, PyObject* value) {
  // A missing __all__ raises AttributeError and is created as an empty list; any other lookup
  // error is passed on.
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  // The name is already appended to __all__ even if setting the attribute fails.
  return PyObject_SetAttrString(module, name, value);
}

namespace {

int add_function(PyObject* module, PyMethodDef* def) {
  // The module is bound as self, and its name is stored as the function's __module__.
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, PyModule_GetNameObject(module)));
  if (!fn) return -1;
  return add_public_name(module, def->ml_name, fn.get());
}

int add_type(PyObject* module, const char* name, PyTypeObject* type) {
  // A null type is treated as failure without setting an error here.
  if (type == nullptr) return -1;
  return add_public_name(module, name, reinterpret_cast<PyObject*>(type));
}

// The call order fixes the order of __all__: __version__, Atlas, ArtifactKind, version,
// init_logging, compute_file_hash, Firewall.
int init_module(PyObject* module) {
  Ref version = Ref::steal(PyUnicode_FromString("0.1.3"));
  if (!version || add_public_name(module, "__version__", version.get()) < 0) return -1;
  if (add_type(module, "Atlas", atlas_type()) < 0) return -1;
  if (add_type(module, "ArtifactKind", artifact_kind_type()) < 0) return -1;
  if (add_function(module, &kVersionDef) < 0) return -1;
  if (add_function(module, &kInitLoggingDef) < 0) return -1;
  if (add_function(module, &kComputeFileHashDef) < 0) return -1;
  return add_firewall_class(module);
}

}  // namespace

PyObject* module_entry() {
  return guard([]() -> PyObject* {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return nullptr;
    int64_t expected = -1;
    // The first import stores its ID. A later import from the same interpreter fails the exchange,
    // but expected then equals id, so it passes. Example: first ID 0, so a repeat from 0 passes,
    // while ID 3 gets ImportError.
    if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
      PyErr_SetString(PyExc_ImportError,
                      "kolma_native does not support sub-interpreters: it can only be imported once per process");
      return nullptr;
    }
    // A repeated import, for example after removal from sys.modules, gets the cached object rather
    // than a second module.
    if (g_module != nullptr) return Py_NewRef(g_module);
    PyObject* module = PyModule_Create(&g_module_def);
    if (module == nullptr) return nullptr;
    if (init_module(module) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
    // One reference stays in g_module for the process, and the other goes to the caller.
    g_module = Py_NewRef(module);
    return module;
  });
}

}  // namespace kolma::py
