/*
 * Exports the CPython entry point for kolma_native, which forwards to module_entry.
 */
#include <Python.h>

#include "py/module.hpp"

PyMODINIT_FUNC PyInit_kolma_native(void) { return kolma::py::module_entry(); }
