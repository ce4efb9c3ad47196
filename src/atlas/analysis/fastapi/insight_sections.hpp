// The unjudged sections: side effects, outside calls, database and environment
// reads, authentication wiring and test links.
#pragma once

namespace kolma::atlas {

struct ScalingInputs;
struct ScalingReport;

// Phase 9, always called last; it decides itself which steps run.
void collect_insight_sections(const ScalingInputs& inputs, ScalingReport& report);

}  // namespace kolma::atlas
