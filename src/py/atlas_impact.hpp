// Bodies of the Atlas methods over the import graph and change impact: each
// runs its engine query and hands back plain Python objects, or raises.
#pragma once

#include <Python.h>

#include <string_view>

#include "atlas/atlas.hpp"

namespace kolma::py {

PyObject* atlas_get_dependents(atlas::Atlas& engine, std::string_view file_path);
PyObject* atlas_get_dependencies(atlas::Atlas& engine, std::string_view file_path);
PyObject* atlas_detect_cycles(atlas::Atlas& engine);
PyObject* atlas_analyze_file_impact(atlas::Atlas& engine, std::string_view file_path);
PyObject* atlas_analyze_function_impact(atlas::Atlas& engine, std::string_view qualified_name);

}  // namespace kolma::py
