// Atlas.fastapi_scaling_policy(): the scaling policy in force, as a dict.
#pragma once

#include <Python.h>

#include "atlas/atlas.hpp"

namespace kolma::py {

// Loads the policy afresh from the engine's project root; a present policy
// file that cannot be used raises ValueError. Reads neither the index nor
// the project's sources.
PyObject* scaling_policy_result(const atlas::Atlas& engine);

}  // namespace kolma::py
