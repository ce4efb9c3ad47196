// Bodies of Atlas.detect_patterns and Atlas.get_patterns: the engine call and
// the list of dicts it becomes. The caller has done the method's entry checks
// and holds the object shared.
#pragma once

#include <Python.h>

#include "atlas/atlas.hpp"

namespace kolma::py {

PyObject* atlas_detect_patterns(atlas::Atlas& engine);
PyObject* atlas_get_patterns(atlas::Atlas& engine);

}  // namespace kolma::py
