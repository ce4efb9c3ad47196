// Routes declared on the application itself, and oversized pydantic models.
#pragma once

#include "atlas/error.hpp"

namespace kolma::atlas {

struct ScalingInputs;
struct ScalingReport;
class ScalingBounds;

// Phase 4, run when `routers.enabled` and `routers.warn_on_direct_app_routes`.
Status apply_direct_route_rules(const ScalingInputs& inputs, ScalingReport& report, ScalingBounds& bounds);
// Phase 5, run when `models.enabled`.
Status apply_model_rules(const ScalingInputs& inputs, ScalingReport& report, ScalingBounds& bounds);

}  // namespace kolma::atlas
