// Body of Atlas.find_duplicates: the engine call and the list of dicts it
// becomes. The caller has done the method's entry checks and holds the
// object shared.
#pragma once

#include <Python.h>

#include "atlas/atlas.hpp"

namespace kolma::py {

PyObject* atlas_find_duplicates(atlas::Atlas& engine);

}  // namespace kolma::py
