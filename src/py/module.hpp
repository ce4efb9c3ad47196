#pragma once
#include <Python.h>

namespace kolma::py {
// The body of PyInit_kolma_native: one module object per process.
PyObject* module_entry();
// Adds `name` to the module's __all__ and sets the attribute.
int add_public_name(PyObject* module, const char* name, PyObject* value);
}  // namespace kolma::py
