// Blocking and CPU-bound calls made by endpoints, and the middleware rules with
// the middleware stack.
#pragma once

#include <vector>

#include "atlas/analysis/fastapi/scaling_sections.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

struct ScalingInputs;
struct ScalingReport;
class ScalingBounds;

// Phase 6, run when `endpoints.enabled` and `blocking_calls` or
// `cpu_bound_calls` is not empty.
Status apply_blocking_call_rules(const ScalingInputs& inputs, ScalingReport& report, ScalingBounds& bounds);
// Phase 7, always run: the middleware rules under `middleware.enabled`, the
// middleware stack in every case.
Status apply_middleware_rules(const ScalingInputs& inputs, ScalingReport& report, ScalingBounds& bounds);

// Stable, by file path bytes, then first line, then qualified name.
void sort_middleware_stack(std::vector<MiddlewareStackEntry>& entries);

}  // namespace kolma::atlas
