// Heavy calls that endpoints make inline instead of through a job queue.
#pragma once

namespace kolma::atlas {

struct ScalingInputs;
struct ScalingReport;

// Phase 8, run when `background_tasks.enabled` and `heavy_call_patterns` is
// not empty.
void apply_background_task_rules(const ScalingInputs& inputs, ScalingReport& report);

}  // namespace kolma::atlas
