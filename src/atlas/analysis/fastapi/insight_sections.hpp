// The unjudged sections: side effects, outside calls, database and environment
// reads, authentication wiring and test links.
#pragma once

#include <string_view>

namespace kolma::atlas {

struct ScalingInputs;
struct ScalingReport;

// Phase 9, always called last; it decides itself which steps run.
void collect_insight_sections(const ScalingInputs& inputs, ScalingReport& report);

// The callee with every trailing "()" removed ("a.b()()" gives "a.b"), as
// database patterns are matched.
std::string_view strip_call_suffixes(std::string_view callee);

}  // namespace kolma::atlas
