// The unjudged sections: side effects, outside calls, database and environment
// reads, authentication wiring and test links.
#pragma once

#include <string_view>

#include "atlas/error.hpp"

namespace kolma::atlas {

struct ScalingInputs;
struct ScalingReport;
class ScalingBounds;

// Phase 9, always called last; it decides itself which steps run.
Status collect_insight_sections(const ScalingInputs& inputs, ScalingReport& report, ScalingBounds& bounds);

// The callee with every trailing "()" removed ("a.b()()" gives "a.b"), as
// database patterns are matched.
std::string_view strip_call_suffixes(std::string_view callee);

}  // namespace kolma::atlas
