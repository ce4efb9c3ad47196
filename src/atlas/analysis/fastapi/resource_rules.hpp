// Resources created outside their allowed scopes, resource dependencies that do
// not yield, and resource kinds used without a lifespan handler.
#pragma once

#include "atlas/error.hpp"

namespace kolma::atlas {

struct ScalingInputs;
struct ScalingReport;
class ScalingBounds;

// Phase 3, run when `dependencies.enabled` and one of its three lists is not
// empty; the lifespan rules inside it have their own switch.
Status apply_resource_rules(const ScalingInputs& inputs, ScalingReport& report, ScalingBounds& bounds);

}  // namespace kolma::atlas
