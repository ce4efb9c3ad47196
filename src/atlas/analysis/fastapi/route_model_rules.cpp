#include "atlas/analysis/fastapi/route_model_rules.hpp"

#include "atlas/analysis/fastapi/scaling_rules.hpp"

namespace kolma::atlas {

void apply_direct_route_rules(const ScalingInputs&, ScalingReport&) {}
void apply_model_rules(const ScalingInputs&, ScalingReport&) {}

}  // namespace kolma::atlas
