// Blocking and CPU-bound calls made by endpoints, and the middleware rules with
// the middleware stack.
#pragma once

namespace kolma::atlas {

struct ScalingInputs;
struct ScalingReport;

// Phase 6, run when `endpoints.enabled` and `blocking_calls` or
// `cpu_bound_calls` is not empty.
void apply_blocking_call_rules(const ScalingInputs& inputs, ScalingReport& report);
// Phase 7, always run: the middleware rules under `middleware.enabled`, the
// middleware stack in every case.
void apply_middleware_rules(const ScalingInputs& inputs, ScalingReport& report);

}  // namespace kolma::atlas
