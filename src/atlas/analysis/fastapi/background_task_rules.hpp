// Heavy calls that endpoints make inline instead of through a job queue.
#pragma once

#include "atlas/error.hpp"

namespace kolma::atlas {

struct ScalingInputs;
struct ScalingReport;
class ScalingBounds;

// Phase 8, run when `background_tasks.enabled` and `heavy_call_patterns` is
// not empty.
Status apply_background_task_rules(const ScalingInputs& inputs, ScalingReport& report, ScalingBounds& bounds);

}  // namespace kolma::atlas
