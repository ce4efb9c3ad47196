// The Python class `Firewall`: the dependency firewall of one project, with
// its policy and validator built once at construction.
#pragma once

#include <Python.h>

namespace kolma::py {

// The class's type object, created on first request and kept for the process.
PyTypeObject* firewall_type();

// Adds the class to the module as "Firewall" (listed in __all__). Returns -1
// with the Python error set when the type cannot be created or added.
int add_firewall_class(PyObject* module);

}  // namespace kolma::py
