#include "atlas/analysis/fastapi/resource_rules.hpp"

#include "atlas/analysis/fastapi/scaling_rules.hpp"

namespace kolma::atlas {

void apply_resource_rules(const ScalingInputs&, ScalingReport&) {}

}  // namespace kolma::atlas
