#pragma once
#include <Python.h>

namespace kolma::py {
// The body of PyInit_kolma_native: one module object per process.
PyObject* module_entry();
}
