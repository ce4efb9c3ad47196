// Bodies of the FastAPI report methods of the Python class `Atlas`; the
// class itself takes the object exclusively and hands over its engine.
#pragma once

#include <Python.h>

#include "atlas/atlas.hpp"

namespace kolma::py {

// New reference to the report dict, or null with a Python error set.
PyObject* router_topology_result(atlas::Atlas& engine);
PyObject* scaling_report_result(atlas::Atlas& engine);

}  // namespace kolma::py
