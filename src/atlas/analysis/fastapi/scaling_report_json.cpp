/*
 * Turns a finished ScalingReport into one JSON object: the policy version and the stats first,
 * then each violation in report order, then the eleven insight sections, each handed to its
 * writer, which sets its own key. Unset optional texts become null rather than being left out, so
 * every violation object has the same seven keys. With the default nlohmann::json object type,
 * keys come out sorted by name, not in insertion order.
 */
#include "atlas/analysis/fastapi/scaling_report.hpp"

namespace kolma::atlas {

namespace {

using Json = nlohmann::json;

// An unset field becomes JSON null, while an empty but set string stays "", so readers can tell
// the two apart.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json violation_json(const ScalingViolation& v) {
  // Severity and scope go through their text helpers, so the enums appear as strings, not numbers.
  return {{"message", v.message},
          {"file_path", optional_text(v.file_path)},
          {"qualified_name", optional_text(v.qualified_name)},
          {"suggestion", optional_text(v.suggestion)},
          {"category", optional_text(v.category)},
          {"severity", scaling_severity_text(v.severity)},
          {"scope", scope_kind_text(v.scope)}};
}

}  // namespace

Json write_scaling_report_json(const ScalingReport& report) {
  const ScalingStats& s = report.stats;
  Json out = Json::object();
  out["policy_version"] = report.policy_version;
  out["stats"] = {{"total_definitions", s.total_definitions},
                  {"total_endpoints", s.total_endpoints},
                  {"async_endpoints", s.async_endpoints},
                  {"sync_endpoints", s.sync_endpoints},
                  {"modules_with_endpoints", s.modules_with_endpoints},
                  {"files_failed", s.files_failed}};
  // Built as an explicit array so a report with no violations still gives [] instead of the null a
  // default JSON value holds.
  Json violations = Json::array();
  for (const ScalingViolation& v : report.violations) violations.push_back(violation_json(v));
  out["violations"] = std::move(violations);
  // Each writer assigns a distinct key, so the order of these calls does not change the result.
  write_background_insights(out, report.background_insights);
  write_lifespan_map(out, report.lifespan_map);
  write_middleware_stack(out, report.middleware_stack);
  write_side_effects(out, report.side_effects);
  write_auth_wiring(out, report.auth_wiring);
  write_external_calls(out, report.external_calls);
  write_db_queries(out, report.db_queries);
  write_db_patterns(out, report.db_patterns);
  write_env_links(out, report.env_links);
  write_config_env_links(out, report.config_env_links);
  write_test_links(out, report.test_links);
  return out;
}

}  // namespace kolma::atlas
