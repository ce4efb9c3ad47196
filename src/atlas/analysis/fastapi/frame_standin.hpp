// TEMPORARY stand-in for the rule frame until the scaling branch is merged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/analysis/fastapi/scaling_policy.hpp"
#include "atlas/analysis/fastapi/scaling_sections.hpp"
#include "atlas/parser/parsed_file.hpp"
#include "atlas/records.hpp"

namespace kolma::atlas {

// A parsed definition with its file path and dotted module path; qualified_name starts from
// module_path.
struct LocatedDefinition {
  Definition definition;
  std::string file_path;
  std::string module_path;
};

struct ScalingViolation {
  std::string message;
  std::optional<std::string> file_path;
  std::optional<std::string> qualified_name;
  std::optional<std::string> suggestion;
  std::optional<std::string> category;
  // A violation that sets neither field reads as High severity in Endpoint scope.
  ScalingSeverity severity = ScalingSeverity::High;
  ScopeKind scope = ScopeKind::Endpoint;
  // Two violations are equal only when every field matches, the optional ones included.
  bool operator==(const ScalingViolation&) const = default;
};

struct ScalingStats {
  uint64_t total_definitions = 0, total_endpoints = 0, async_endpoints = 0, sync_endpoints = 0,
           modules_with_endpoints = 0;
};

// Everything one scaling review produces: the rule and insight passes append to these lists, and
// stats holds the totals.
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

std::string qualified_name(const LocatedDefinition& d);
// Edges leaving or entering the given qualified name, found through the graph's position indexes;
// an unknown name gives an empty list.
std::vector<const CallEdge*> calls_from(const CallGraph& graph, std::string_view caller);
std::vector<const CallEdge*> calls_to(const CallGraph& graph, std::string_view callee);
// Role and tag tests on one definition; definition_scope picks Endpoint, Middleware, Lifespan or
// Dependency from its roles alone.
bool is_endpoint(const LocatedDefinition& d);
bool is_middleware(const LocatedDefinition& d);
bool is_lifespan_handler(const LocatedDefinition& d);
ScopeKind definition_scope(const LocatedDefinition& d);
// The view points into the definition's own tag string, so it must not outlive the definition.
std::optional<std::string_view> router_tag_name(const LocatedDefinition& d);
// Prefix or exact match of a callee against one pattern, and whether a scope breaks a pattern's
// forbidden or allowed scope lists.
bool call_pattern_matches(const CallPattern& p, std::string_view callee);
bool scope_violated(const CallPattern& p, ScopeKind scope);

}  // namespace kolma::atlas
