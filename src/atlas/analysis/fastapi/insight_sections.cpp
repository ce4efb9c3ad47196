#include "atlas/analysis/fastapi/insight_sections.hpp"

#include "atlas/analysis/fastapi/scaling_rules.hpp"

namespace kolma::atlas {

void collect_insight_sections(const ScalingInputs&, ScalingReport&) {}

}  // namespace kolma::atlas
