// Where the project creates its resources (database engines, HTTP clients,
// ...): creations outside the scopes a kind allows, inline creations in
// endpoints, providers that are not yield dependencies, and modules that use
// a kind needing a lifespan handler without defining one.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

// Appends findings to `report.violations` and entries to `report.lifespan_map`.
// Runs only when the dependency rules are on and name some kind list.
void apply_resource_rules(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& definitions,
                          const CallGraph& graph, ScalingReport& report);

void write_lifespan_map(nlohmann::json& report, const std::vector<LifespanMapEntry>& entries);

}  // namespace kolma::atlas
