#include "atlas/analysis/fastapi/background_task_rules.hpp"

#include "atlas/analysis/fastapi/scaling_rules.hpp"

namespace kolma::atlas {

void apply_background_task_rules(const ScalingInputs&, ScalingReport&) {}

}  // namespace kolma::atlas
