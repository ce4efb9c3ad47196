#include "atlas/analysis/fastapi/blocking_call_rules.hpp"

#include "atlas/analysis/fastapi/scaling_rules.hpp"

namespace kolma::atlas {

void apply_blocking_call_rules(const ScalingInputs&, ScalingReport&) {}
void apply_middleware_rules(const ScalingInputs&, ScalingReport&) {}

}  // namespace kolma::atlas
