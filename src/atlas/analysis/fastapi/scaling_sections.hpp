// The insight sections of the scaling report: plain records that say where
// resources are first made, how middleware is stacked, which heavy calls an
// endpoint makes, where code reaches the database, outside services and the
// environment, how authentication is wired and which tests call endpoints.
// Each writer adds its section's key to the report object with one JSON
// object per entry, in list order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/analysis/fastapi/scaling_policy.hpp"

namespace kolma::atlas {

struct ResourceUsage {
  std::string qualified_name;
  std::string file_path;

  bool operator==(const ResourceUsage&) const = default;
};

// Where a kind that needs a lifespan handler was first created in a module.
struct LifespanMapEntry {
  std::string resource_kind;
  std::string module;
  ResourceUsage first_usage;
  bool has_lifespan_handler = false;

  bool operator==(const LifespanMapEntry&) const = default;
};

struct MiddlewareBlockingCall {
  std::string callee;
  std::string pattern;
  std::optional<std::string> category;
  ScalingSeverity severity = ScalingSeverity::High;

  bool operator==(const MiddlewareBlockingCall&) const = default;
};

struct MiddlewareStackEntry {
  std::string qualified_name;
  std::string file_path;
  std::optional<std::string> router_name;
  bool is_async = false;
  uint32_t line_start = 0;
  uint32_t line_end = 0;
  std::vector<MiddlewareBlockingCall> blocking_calls;

  bool operator==(const MiddlewareStackEntry&) const = default;
};

// One heavy call an endpoint makes itself.
struct BackgroundInsight {
  std::string qualified_name;
  std::string file_path;
  std::string heavy_call;
  std::string matched_pattern;
  bool enqueued_via_job_queue = false;
  bool is_inline_heavy_call = true;  // always !enqueued_via_job_queue

  bool operator==(const BackgroundInsight&) const = default;
};

// An endpoint call that matched a listed pattern (outside services, database
// queries, environment reads).
struct CallPatternFinding {
  std::string qualified_name;
  std::string file_path;
  std::string callee;
  std::string pattern;
  std::optional<std::string> category;
  ScalingSeverity severity = ScalingSeverity::High;

  bool operator==(const CallPatternFinding&) const = default;
};

struct DbPatternFinding {
  std::string qualified_name;
  std::string file_path;
  std::string callee;
  std::string category;  // the pattern's, else "db_query"
  ScalingSeverity severity = ScalingSeverity::High;

  bool operator==(const DbPatternFinding&) const = default;
};

struct SideEffectFinding {
  std::string qualified_name;
  std::string file_path;
  std::string callee;
  std::string category;

  bool operator==(const SideEffectFinding&) const = default;
};

struct ConfigEnvHit {
  std::string callee;
  std::string pattern;
  std::optional<std::string> category;
  ScalingSeverity severity = ScalingSeverity::High;

  bool operator==(const ConfigEnvHit&) const = default;
};

// Environment reads attributed to one settings class; never without hits.
struct ConfigEnvLink {
  std::string settings_name;
  std::string file_path;
  std::vector<ConfigEnvHit> env_hits;

  bool operator==(const ConfigEnvLink&) const = default;
};

struct AuthWiringEntry {
  std::string qualified_name;
  std::string file_path;
  bool has_security_dependency = false;
  uint64_t security_dependency_count = 0;
  std::vector<std::string> security_dependencies;  // sorted by bytes, no repeats
  bool has_oauth2_provider = false;
  bool has_jwt = false;
  std::vector<std::string> jwt_calls;  // in call order, repeats kept
  bool has_permission_checks = false;
  std::vector<std::string> permission_dependencies;
  bool has_custom_exception_handler = false;
  bool has_http_exception = false;

  bool operator==(const AuthWiringEntry&) const = default;
};

// One call site of an endpoint in a test file.
struct TestLink {
  std::string endpoint;
  std::string endpoint_file;
  std::string test_caller;
  std::string test_file;
  uint32_t call_line = 0;

  bool operator==(const TestLink&) const = default;
};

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
