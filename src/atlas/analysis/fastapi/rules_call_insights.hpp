// The last phase of the scaling rules: sections that list, without judging,
// where endpoints commit sessions, reach outside services, the database and
// the environment, how settings classes read the environment, how
// authentication is wired and which tests call endpoints.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

// All eight insight sections, in their fixed order; nothing when there are
// no definitions.
void collect_insight_sections(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& definitions,
                              const CallGraph& graph, ScalingReport& report);

// The callee with every trailing "()" removed ("a.b()()" gives "a.b").
std::string_view strip_call_suffixes(std::string_view callee);

void write_side_effects(nlohmann::json& report, const std::vector<SideEffectFinding>& findings);
void write_external_calls(nlohmann::json& report, const std::vector<CallPatternFinding>& findings);
void write_db_queries(nlohmann::json& report, const std::vector<CallPatternFinding>& findings);
void write_db_patterns(nlohmann::json& report, const std::vector<DbPatternFinding>& findings);
void write_env_links(nlohmann::json& report, const std::vector<CallPatternFinding>& findings);
void write_config_env_links(nlohmann::json& report, const std::vector<ConfigEnvLink>& links);

}  // namespace kolma::atlas
