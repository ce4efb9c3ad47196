// Atlas.fastapi_truth_capsule(**kwargs): the keyword arguments read into a
// capsule request, the engine's capsule, and its dict form.
#pragma once

#include <Python.h>

#include <nlohmann/json.hpp>

#include "atlas/analysis/fastapi/capsule_records.hpp"
#include "atlas/atlas.hpp"

namespace kolma::py {

// The body of the method once the Atlas is held exclusively; `kwargs` may be
// null. Returns the capsule dict, or null with the Python error set.
PyObject* fastapi_truth_capsule_call(atlas::Atlas& engine, PyObject* kwargs);

// The capsule as a JSON value: every field written, absent values as null,
// scores widened exactly from 32 bits. Fails only when interrupted.
atlas::Result<nlohmann::json> truth_capsule_to_json(const atlas::TruthCapsule& capsule);

}  // namespace kolma::py
