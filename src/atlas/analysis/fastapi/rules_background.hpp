// Heavy calls that endpoints make themselves, and whether those endpoints
// hand work to a configured job queue.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

// Appends to `report.background_insights`, and to `report.violations` when
// the policy prefers job queues and the endpoint enqueues nothing.
void apply_background_task_rules(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& definitions,
                                 const CallGraph& graph, ScalingReport& report);

void write_background_insights(nlohmann::json& report, const std::vector<BackgroundInsight>& insights);

}  // namespace kolma::atlas
