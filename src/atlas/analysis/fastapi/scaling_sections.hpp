// The insight sections of the scaling report and their JSON writers: one
// record type per section, each writer adding its section's key to the
// report object with one JSON object per entry, in list order.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace kolma::atlas {

struct LifespanMapEntry {};
struct MiddlewareStackEntry {};
struct BackgroundInsight {};
struct SideEffectFinding {};
struct AuthWiringEntry {};
struct CallPatternFinding {};
struct DbPatternFinding {};
struct ConfigEnvLink {};
struct TestLink {};

using ReportJson = nlohmann::json;

void write_background_insights(ReportJson& report, const std::vector<BackgroundInsight>& entries);
void write_lifespan_map(ReportJson& report, const std::vector<LifespanMapEntry>& entries);
void write_middleware_stack(ReportJson& report, const std::vector<MiddlewareStackEntry>& entries);
void write_side_effects(ReportJson& report, const std::vector<SideEffectFinding>& entries);
void write_auth_wiring(ReportJson& report, const std::vector<AuthWiringEntry>& entries);
void write_external_calls(ReportJson& report, const std::vector<CallPatternFinding>& entries);
void write_db_queries(ReportJson& report, const std::vector<CallPatternFinding>& entries);
void write_db_patterns(ReportJson& report, const std::vector<DbPatternFinding>& entries);
void write_env_links(ReportJson& report, const std::vector<CallPatternFinding>& entries);
void write_config_env_links(ReportJson& report, const std::vector<ConfigEnvLink>& entries);
void write_test_links(ReportJson& report, const std::vector<TestLink>& entries);

}  // namespace kolma::atlas
