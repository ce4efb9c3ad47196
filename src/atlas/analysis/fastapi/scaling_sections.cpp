#include "atlas/analysis/fastapi/scaling_sections.hpp"

namespace kolma::atlas {

namespace {

template <class Entry>
void write_empty_objects(ReportJson& report, const char* key, const std::vector<Entry>& entries) {
  ReportJson array = ReportJson::array();
  for (std::size_t i = 0; i < entries.size(); ++i) array.push_back(ReportJson::object());
  report[key] = std::move(array);
}

}  // namespace

void write_background_insights(ReportJson& r, const std::vector<BackgroundInsight>& e) {
  write_empty_objects(r, "background_insights", e);
}
void write_lifespan_map(ReportJson& r, const std::vector<LifespanMapEntry>& e) {
  write_empty_objects(r, "lifespan_map", e);
}
void write_middleware_stack(ReportJson& r, const std::vector<MiddlewareStackEntry>& e) {
  write_empty_objects(r, "middleware_stack", e);
}
void write_side_effects(ReportJson& r, const std::vector<SideEffectFinding>& e) {
  write_empty_objects(r, "side_effects", e);
}
void write_auth_wiring(ReportJson& r, const std::vector<AuthWiringEntry>& e) {
  write_empty_objects(r, "auth_wiring", e);
}
void write_external_calls(ReportJson& r, const std::vector<CallPatternFinding>& e) {
  write_empty_objects(r, "external_calls", e);
}
void write_db_queries(ReportJson& r, const std::vector<CallPatternFinding>& e) {
  write_empty_objects(r, "db_queries", e);
}
void write_db_patterns(ReportJson& r, const std::vector<DbPatternFinding>& e) {
  write_empty_objects(r, "db_patterns", e);
}
void write_env_links(ReportJson& r, const std::vector<CallPatternFinding>& e) { write_empty_objects(r, "env_links", e); }
void write_config_env_links(ReportJson& r, const std::vector<ConfigEnvLink>& e) {
  write_empty_objects(r, "config_env_links", e);
}
void write_test_links(ReportJson& r, const std::vector<TestLink>& e) { write_empty_objects(r, "test_links", e); }

}  // namespace kolma::atlas
