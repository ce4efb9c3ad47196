// What one scaling review yields: the policy version, the project's endpoint
// statistics, the violations in the order the rule phases found them, and the
// insight sections. Nothing is sorted once appended.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "atlas/analysis/fastapi/scaling_policy.hpp"
#include "atlas/analysis/fastapi/scaling_sections.hpp"

namespace kolma::atlas {

struct ScalingStats {
  std::size_t total_definitions = 0;
  std::size_t total_endpoints = 0;
  std::size_t async_endpoints = 0;
  std::size_t sync_endpoints = 0;
  std::size_t modules_with_endpoints = 0;
  // Permitted files the review could not read or parse: their definitions
  // are missing from every count above.
  std::size_t files_failed = 0;

  bool operator==(const ScalingStats&) const = default;
};

struct ScalingViolation {
  std::string message;
  std::optional<std::string> file_path;
  std::optional<std::string> qualified_name;
  std::optional<std::string> suggestion;
  std::optional<std::string> category;
  ScalingSeverity severity = ScalingSeverity::High;
  ScopeKind scope = ScopeKind::Endpoint;

  bool operator==(const ScalingViolation&) const = default;
};

struct ScalingReport {
  std::string policy_version;
  std::vector<ScalingViolation> violations;
  std::vector<BackgroundInsight> background_insights;
  std::vector<LifespanMapEntry> lifespan_map;
  std::vector<MiddlewareStackEntry> middleware_stack;
  std::vector<SideEffectFinding> side_effects;
  std::vector<AuthWiringEntry> auth_wiring;
  std::vector<CallPatternFinding> external_calls;
  std::vector<CallPatternFinding> db_queries;
  std::vector<DbPatternFinding> db_patterns;
  std::vector<CallPatternFinding> env_links;
  std::vector<ConfigEnvLink> config_env_links;
  std::vector<TestLink> test_links;
  ScalingStats stats;
};

// The report as the JSON object Python receives: "policy_version", "stats",
// "violations" and the eleven section keys.
nlohmann::json write_scaling_report_json(const ScalingReport& report);

}  // namespace kolma::atlas
