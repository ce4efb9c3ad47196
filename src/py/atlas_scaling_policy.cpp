/*
 * Builds the dict of Atlas.fastapi_scaling_policy. The policy is loaded from the engine's root
 * under its security filter, then turned into JSON and then into Python objects.
 */
#include "py/atlas_scaling_policy.hpp"

#include "atlas/analysis/fastapi/scaling_policy.hpp"
#include "atlas/analysis/fastapi/scaling_policy_json.hpp"
#include "py/binding_error.hpp"
#include "py/convert.hpp"

namespace kolma::py {

PyObject* scaling_policy_result(const atlas::Atlas& engine) {
  auto policy = atlas::FastapiScalingPolicy::load(engine.root(), engine.security_filter());
  if (!policy) return raise_atlas_error(std::move(policy.error()));
  return json_to_py(atlas::scaling_policy_to_json(*policy)).release();
}

}  // namespace kolma::py
