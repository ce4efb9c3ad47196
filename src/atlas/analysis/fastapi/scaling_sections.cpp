/*
 * Converts each insight-section record to JSON through a to_json overload that nlohmann::json
 * finds by argument-dependent lookup. Because of this, each write_* function only assigns a whole
 * vector to its key, and the library converts every element, including nested lists such as
 * blocking_calls and env_hits, through the matching overload. Optional strings become null and
 * severities become their text. Each writer overwrites anything its key already held, and an empty
 * list gives [].
 */
#include "atlas/analysis/fastapi/scaling_sections.hpp"

#include <optional>
#include <string>

namespace kolma::atlas {

// Every section entry becomes a JSON object keyed by its field names; the
// writers convert whole lists through these.

namespace {

// Keeps the key present with a null value when the text is unset, so every entry of a section has
// the same keys.
nlohmann::json optional_text_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Severity is written as its text, the same form the violation objects use.
nlohmann::json severity_json(ScalingSeverity severity) { return std::string(scaling_severity_text(severity)); }

}  // namespace

// first_usage becomes a nested object with just its two fields.
void to_json(nlohmann::json& out, const LifespanMapEntry& e) {
  out = {{"resource_kind", e.resource_kind},
         {"module", e.module},
         {"first_usage", {{"qualified_name", e.first_usage.qualified_name}, {"file_path", e.first_usage.file_path}}},
         {"has_lifespan_handler", e.has_lifespan_handler}};
}

// The vector assignment calls the LifespanMapEntry overload above once per entry, in list order.
void write_lifespan_map(nlohmann::json& report, const std::vector<LifespanMapEntry>& entries) {
  report["lifespan_map"] = entries;
}

// Reached only through the blocking_calls list of a MiddlewareStackEntry.
void to_json(nlohmann::json& out, const MiddlewareBlockingCall& c) {
  out = {{"callee", c.callee},
         {"pattern", c.pattern},
         {"category", optional_text_json(c.category)},
         {"severity", severity_json(c.severity)}};
}

// line_start and line_end are written as plain numbers, and blocking_calls as a nested array that
// is [] when the entry has none.
void to_json(nlohmann::json& out, const MiddlewareStackEntry& e) {
  out = {{"qualified_name", e.qualified_name}, {"file_path", e.file_path},
         {"router_name", optional_text_json(e.router_name)}, {"is_async", e.is_async},
         {"line_start", e.line_start}, {"line_end", e.line_end}, {"blocking_calls", e.blocking_calls}};
}

void write_middleware_stack(nlohmann::json& report, const std::vector<MiddlewareStackEntry>& entries) {
  report["middleware_stack"] = entries;
}

// Both flags are written as stored; nothing here checks how they relate.
void to_json(nlohmann::json& out, const BackgroundInsight& i) {
  out = {{"qualified_name", i.qualified_name}, {"file_path", i.file_path},
         {"heavy_call", i.heavy_call}, {"matched_pattern", i.matched_pattern},
         {"enqueued_via_job_queue", i.enqueued_via_job_queue}, {"is_inline_heavy_call", i.is_inline_heavy_call}};
}

void write_background_insights(nlohmann::json& report, const std::vector<BackgroundInsight>& insights) {
  report["background_insights"] = insights;
}

// Unlike the other findings, this one has a plain category string and no severity.
void to_json(nlohmann::json& out, const SideEffectFinding& f) {
  out = {{"qualified_name", f.qualified_name}, {"file_path", f.file_path}, {"callee", f.callee},
         {"category", f.category}};
}

// One overload serves external_calls, db_queries and env_links, so those three sections have
// identical entry shapes.
void to_json(nlohmann::json& out, const CallPatternFinding& f) {
  out = {{"qualified_name", f.qualified_name}, {"file_path", f.file_path}, {"callee", f.callee},
         {"pattern", f.pattern}, {"category", optional_text_json(f.category)}, {"severity", severity_json(f.severity)}};
}

// category is always a string here, never null, unlike in CallPatternFinding.
void to_json(nlohmann::json& out, const DbPatternFinding& f) {
  out = {{"qualified_name", f.qualified_name}, {"file_path", f.file_path}, {"callee", f.callee},
         {"category", f.category}, {"severity", severity_json(f.severity)}};
}

// Serialized as an element of a ConfigEnvLink's env_hits list.
void to_json(nlohmann::json& out, const ConfigEnvHit& h) {
  out = {{"callee", h.callee}, {"pattern", h.pattern}, {"category", optional_text_json(h.category)},
         {"severity", severity_json(h.severity)}};
}

// env_hits is converted through the ConfigEnvHit overload above.
void to_json(nlohmann::json& out, const ConfigEnvLink& l) {
  out = {{"settings_name", l.settings_name}, {"file_path", l.file_path}, {"env_hits", l.env_hits}};
}

void write_side_effects(nlohmann::json& report, const std::vector<SideEffectFinding>& findings) {
  report["side_effects"] = findings;
}

void write_external_calls(nlohmann::json& report, const std::vector<CallPatternFinding>& findings) {
  report["external_calls"] = findings;
}

void write_db_queries(nlohmann::json& report, const std::vector<CallPatternFinding>& findings) {
  report["db_queries"] = findings;
}

void write_env_links(nlohmann::json& report, const std::vector<CallPatternFinding>& findings) {
  report["env_links"] = findings;
}

void write_db_patterns(nlohmann::json& report, const std::vector<DbPatternFinding>& findings) {
  report["db_patterns"] = findings;
}

void write_config_env_links(nlohmann::json& report, const std::vector<ConfigEnvLink>& links) {
  report["config_env_links"] = links;
}

// security_dependency_count is written as stored, not recomputed from the size of
// security_dependencies.
void to_json(nlohmann::json& out, const AuthWiringEntry& e) {
  out = {{"qualified_name", e.qualified_name},
         {"file_path", e.file_path},
         {"has_security_dependency", e.has_security_dependency},
         {"security_dependency_count", e.security_dependency_count},
         {"security_dependencies", e.security_dependencies},
         {"has_oauth2_provider", e.has_oauth2_provider},
         {"has_jwt", e.has_jwt},
         {"jwt_calls", e.jwt_calls},
         {"has_permission_checks", e.has_permission_checks},
         {"permission_dependencies", e.permission_dependencies},
         {"has_custom_exception_handler", e.has_custom_exception_handler},
         {"has_http_exception", e.has_http_exception}};
}

// call_line is written as a plain number.
void to_json(nlohmann::json& out, const TestLink& l) {
  out = {{"endpoint", l.endpoint}, {"endpoint_file", l.endpoint_file}, {"test_caller", l.test_caller},
         {"test_file", l.test_file}, {"call_line", l.call_line}};
}

void write_auth_wiring(nlohmann::json& report, const std::vector<AuthWiringEntry>& entries) {
  report["auth_wiring"] = entries;
}

void write_test_links(nlohmann::json& report, const std::vector<TestLink>& links) {
  report["test_links"] = links;
}

}  // namespace kolma::atlas
