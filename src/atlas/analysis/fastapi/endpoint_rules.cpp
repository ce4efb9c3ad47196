// Phase 2 of the scaling rules: endpoint counts, synchronous handlers and
// the endpoint-count limits.
#include <map>
#include <string>
#include <vector>

#include "atlas/analysis/fastapi/definition_tests.hpp"
#include "atlas/analysis/fastapi/router_names.hpp"
#include "atlas/analysis/fastapi/scaling_rules.hpp"

namespace kolma::atlas {

namespace {

// Ordered, so the per-module and per-router findings come out by name.
using Counts = std::map<std::string, std::size_t, std::less<>>;

// Builds a project-wide limit finding at endpoint scope, with no file path or qualified name set.
ScalingViolation threshold_violation(std::string message, const char* suggestion, const char* category,
                                     ScalingSeverity severity) {
  ScalingViolation v;
  v.message = std::move(message);
  v.suggestion = suggestion;
  v.category = category;
  v.severity = severity;
  v.scope = ScopeKind::Endpoint;
  return v;
}

// Endpoints per router, by the router's report name.
Result<Counts> router_counts(const std::map<RouterKey, std::size_t>& per_key) {
  // Names are paired with counts by position, so `router_names` must return one name per key, in
  // the map's key order.
  std::vector<RouterKey> keys;
  for (const auto& [key, count] : per_key) keys.push_back(key);
  InterruptCheck check{"while counting endpoints per router"};
  auto names = router_names(keys, check);
  if (!names) return fail(std::move(names.error()));
  Counts out;
  auto name = names->begin();
  for (const auto& [key, count] : per_key) out.emplace(*name++, count);
  return out;
}

}  // namespace

Status apply_endpoint_rules(const ScalingInputs& in, ScalingReport& report, ScalingBounds& bounds) {
  const EndpointRules& rules = in.policy.endpoints;
  ScalingStats& stats = report.stats;
  Counts per_module;
  std::map<RouterKey, std::size_t> per_router;

  for (const LocatedDefinition& def : in.definitions) {
    // Each definition costs one bound step, whether or not it is an endpoint; a failing step ends
    // the phase with its status.
    if (auto s = bounds.step(); !s) return s;
    if (!is_endpoint(def)) continue;
    ++stats.total_endpoints;
    // Every endpoint lands in exactly one of the async and sync counts, so together they equal
    // total_endpoints.
    if (def.is_async()) {
      ++stats.async_endpoints;
    } else {
      ++stats.sync_endpoints;
      // The per-handler finding depends on warn_on_sync_handlers, but the sync count used by the
      // project limit below is kept either way.
      if (rules.warn_on_sync_handlers) {
        std::string name = qualified_name(def);
        ScalingViolation v;
        v.message = "Endpoint '" + name + "' is synchronous; convert to async to improve scalability";
        v.file_path = def.file_path;
        v.qualified_name = std::move(name);
        v.suggestion = "Use async HTTP handlers or move blocking work into background tasks";
        v.category = "sync_handler";
        v.severity = rules.sync_handler_severity;
        v.scope = ScopeKind::Endpoint;
        if (auto s = bounds.append(report.violations, std::move(v)); !s) return s;
      }
    }
    // Keyed by module path, an empty one included; since only endpoints are counted,
    // modules_with_endpoints is the number of distinct keys.
    ++per_module[def.module_path];
    // Routers are keyed by module and variable, so a `router` variable in two modules counts as
    // two routers. An endpoint without a router tag counts only toward its module.
    if (auto router = router_tag_name(def)) ++per_router[RouterKey{def.module_path, std::string(*router)}];
  }
  stats.modules_with_endpoints = per_module.size();

  const EndpointThresholds& limits = rules.thresholds;
  // Only a count above the limit fires: with a limit of 10, 10 sync endpoints pass and 11 give one
  // High finding.
  if (limits.max_sync_endpoints && stats.sync_endpoints > *limits.max_sync_endpoints) {
    auto s = bounds.append(report.violations,
                           threshold_violation("Project has " + std::to_string(stats.sync_endpoints) +
                                                   " synchronous endpoints (max allowed: " +
                                                   std::to_string(*limits.max_sync_endpoints) + ")",
                                               "Convert synchronous handlers to async or delegate blocking work",
                                               "threshold_sync_endpoints", ScalingSeverity::High));
    if (!s) return s;
  }
  // One finding per module, then per router, counted over the limit.
  auto flag = [&](const Counts& counts, std::optional<std::size_t> limit, const char* what, const char* verb,
                  const char* per, const char* suggestion, const char* category) -> Status {
    if (!limit) return {};
    for (const auto& [name, count] : counts) {
      if (auto s = bounds.step(); !s) return s;
      // A limit of 20 lets a module with 20 endpoints pass. One with 21 gives "Module 'app.api'
      // defines 21 endpoints (max allowed per module: 20)" at Medium.
      if (count <= *limit) continue;
      auto s = bounds.append(report.violations,
                             threshold_violation(std::string(what) + " '" + name + "' " + verb + " " +
                                                     std::to_string(count) + " endpoints (max allowed per " + per +
                                                     ": " + std::to_string(*limit) + ")",
                                                 suggestion, category, ScalingSeverity::Medium));
      if (!s) return s;
    }
    return {};
  };
  auto modules = flag(per_module, limits.max_endpoints_per_module, "Module", "defines", "module",
                      "Consider splitting endpoints into feature-focused modules or routers",
                      "threshold_module_endpoints");
  // Module findings are appended before any router names are computed, and a failure here skips
  // the router pass.
  if (!modules) return modules;
  // Router names are computed even when no per-router limit is set; in that case `flag` returns at
  // once.
  auto routers = router_counts(per_router);
  if (!routers) return fail(std::move(routers.error()));
  return flag(*routers, limits.max_endpoints_per_router, "Router", "exposes", "router",
              "Break routers into smaller sub-routers to keep routing tables efficient", "threshold_router_endpoints");
}

}  // namespace kolma::atlas
