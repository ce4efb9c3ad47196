// The FastAPI scaling policy: what the scaling review checks a project
// against. Read from `<root>/.kolma/fastapi_scaling.yaml` when that file is
// present, otherwise the built-in policy.
//
// The member defaults below are the values a key takes when it is missing
// from the file, and a default-constructed section equals the section the
// reader gives when the whole section is missing. One exception is applied by
// the reader: inside a section that is present, the four warning switches
// (`warn_on_sync_handlers`, `warn_on_direct_app_routes`,
// `warn_on_base_http_middleware`, `prefer_job_queues_for_heavy_tasks`)
// default to false, so adding an empty section turns them off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/security_filter.hpp"

namespace kolma::atlas {

enum class ScalingSeverity : uint8_t { Critical = 0, High = 1, Medium = 2, Low = 3 };

enum class ScopeKind : uint8_t { Endpoint = 0, Dependency = 1, Lifespan = 2, Middleware = 3, BackgroundTask = 4 };

// "Critical", "High", "Medium", "Low": the texts of the file and the reports.
std::string_view scaling_severity_text(ScalingSeverity severity);
// "endpoint", "dependency", "lifespan", "middleware", "background_task".
std::string_view scope_kind_text(ScopeKind scope);

// A callee text that a rule looks for, with the scopes it may or may not
// appear in.
struct CallPattern {
  std::string pattern;
  bool is_prefix_match = false;  // true: any callee starting with `pattern`
  ScalingSeverity severity = ScalingSeverity::High;
  std::optional<std::string> category;
  std::optional<std::string> suggestion;
  std::vector<ScopeKind> allowed_scopes;
  std::vector<ScopeKind> forbidden_scopes;
  bool operator==(const CallPattern&) const = default;
};

// Absent counts mean "no limit".
struct EndpointThresholds {
  std::optional<std::size_t> max_sync_endpoints;
  std::optional<std::size_t> max_endpoints_per_module;
  std::optional<std::size_t> max_endpoints_per_router;
  bool operator==(const EndpointThresholds&) const = default;
};

struct EndpointRules {
  bool enabled = true;
  bool warn_on_sync_handlers = true;
  ScalingSeverity sync_handler_severity = ScalingSeverity::Medium;
  std::vector<CallPattern> blocking_calls;
  std::vector<CallPattern> cpu_bound_calls;
  EndpointThresholds thresholds;
  bool operator==(const EndpointRules&) const = default;
};

struct ResourceKindRule {
  std::string kind;
  std::vector<CallPattern> create_call_patterns;
  // When not empty, only definitions in modules starting with one of these
  // count for this kind.
  std::vector<std::string> module_prefixes;
  std::vector<ScopeKind> allowed_scopes;
  ScalingSeverity severity_outside_allowed = ScalingSeverity::High;
  bool operator==(const ResourceKindRule&) const = default;
};

struct DependencyRules {
  bool enabled = true;
  std::vector<ResourceKindRule> resources;
  std::vector<std::string> require_yield_for_kinds;
  std::vector<std::string> forbid_inline_resources_in_endpoints;
  bool operator==(const DependencyRules&) const = default;
};

struct LifespanRules {
  bool enabled = true;
  std::vector<std::string> require_lifespan_for_kinds;
  std::vector<std::string> ignore_modules;
  bool operator==(const LifespanRules&) const = default;
};

struct RouterThresholds {
  std::optional<std::size_t> max_endpoints_per_module;
  std::optional<std::size_t> max_endpoints_per_router;
  bool operator==(const RouterThresholds&) const = default;
};

struct RouterRules {
  bool enabled = true;
  bool warn_on_direct_app_routes = true;
  ScalingSeverity direct_app_route_severity = ScalingSeverity::Medium;
  RouterThresholds thresholds;
  std::vector<std::string> allowed_direct_route_modules;
  bool operator==(const RouterRules&) const = default;
};

struct MiddlewareRules {
  bool enabled = true;
  bool warn_on_base_http_middleware = true;
  ScalingSeverity base_http_middleware_severity = ScalingSeverity::Medium;
  std::optional<std::size_t> max_middleware_layers;
  std::vector<CallPattern> blocking_calls;
  bool operator==(const MiddlewareRules&) const = default;
};

struct JobQueuePattern {
  std::string name;
  std::string package;
  std::vector<std::string> enqueue_functions;
  bool operator==(const JobQueuePattern&) const = default;
};

struct BackgroundTaskRules {
  bool enabled = true;
  std::vector<CallPattern> heavy_call_patterns;
  std::vector<JobQueuePattern> job_queues;
  bool prefer_job_queues_for_heavy_tasks = true;
  bool operator==(const BackgroundTaskRules&) const = default;
};

struct ModelThresholds {
  std::optional<std::size_t> max_fields_per_model;
  std::optional<std::size_t> max_nested_model_depth;
  std::optional<std::size_t> max_validators_per_model;
  bool operator==(const ModelThresholds&) const = default;
};

struct ModelRules {
  bool enabled = true;
  ModelThresholds thresholds;
  std::vector<std::string> allowlist;
  bool operator==(const ModelRules&) const = default;
};

struct FastapiScalingPolicy {
  std::string version = "1.0";  // a label, never interpreted
  bool enabled = true;           // master switch of every scaling rule
  EndpointRules endpoints;
  DependencyRules dependencies;
  LifespanRules lifespan;
  RouterRules routers;
  MiddlewareRules middleware;
  BackgroundTaskRules background_tasks;
  ModelRules models;
  std::vector<CallPattern> external_calls;
  std::vector<CallPattern> db_query_calls;
  std::vector<CallPattern> env_call_patterns;
  bool operator==(const FastapiScalingPolicy&) const = default;

  // Reads one YAML document. The error is the reader's message: the key
  // path of the faulty node, what is wrong, and where it starts, as in
  // "endpoints.sync_handler_severity: unknown variant `high`, expected ...
  // at line 3 column 26". Pure: no file access, no logging.
  static std::expected<FastapiScalingPolicy, std::string> from_yaml(std::string_view text);

  // The policy in force for a project: its `.kolma/fastapi_scaling.yaml`
  // when the file system reports that path present, else `built_in()`. A
  // present file that cannot be used fails with AtlasError::AnalysisConfig;
  // there is no fallback; a file outside the project or denied by `security`
  // is refused unread. Nothing is cached between calls.
  static Result<FastapiScalingPolicy> load(const std::filesystem::path& project_root, const SecurityFilter& security);

  // The policy used when the project has no policy file: the sections as
  // default-constructed, plus 8 external, 12 database and 2 environment call
  // patterns. A file that gives only `version` does not get these lists.
  static FastapiScalingPolicy built_in();
};

}  // namespace kolma::atlas
