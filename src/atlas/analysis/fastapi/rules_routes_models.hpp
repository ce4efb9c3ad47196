// Routes declared on the application object instead of a router, and
// pydantic models with more fields or validators than the policy allows.
#pragma once

#include <vector>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

void apply_direct_route_rules(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& definitions,
                              ScalingReport& report);

void apply_model_rules(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& definitions,
                       ScalingReport& report);

}  // namespace kolma::atlas
