// Routes declared on the application itself, and oversized pydantic models.
#pragma once

namespace kolma::atlas {

struct ScalingInputs;
struct ScalingReport;

// Phase 4, run when `routers.enabled` and `routers.warn_on_direct_app_routes`.
void apply_direct_route_rules(const ScalingInputs& inputs, ScalingReport& report);
// Phase 5, run when `models.enabled`.
void apply_model_rules(const ScalingInputs& inputs, ScalingReport& report);

}  // namespace kolma::atlas
