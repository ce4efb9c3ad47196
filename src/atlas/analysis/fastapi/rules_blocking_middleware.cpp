/*
 * Checks endpoints and middleware against the policy's call patterns and builds the report's
 * middleware stack. apply_endpoint_call_rules walks each endpoint's outgoing call edges and
 * appends a violation for every matching blocking or CPU-bound pattern. apply_middleware_rules
 * adds findings for BaseHTTPMiddleware subclasses, for too many middleware layers and for blocking
 * calls in middleware, then builds one stack entry per middleware definition, sorts the entries
 * and stores them in report.middleware_stack. Both apply functions append to report.violations.
 * The to_json overloads and write_middleware_stack turn the stack into JSON.
 */
#include "atlas/analysis/fastapi/rules_blocking_middleware.hpp"

#include <algorithm>
#include <string>
#include <tuple>

namespace kolma::atlas {

namespace {

// A pattern flags a call only where its scope lists say the call does not belong.
bool pattern_counts(const CallPattern& pattern, std::string_view callee, ScopeKind scope) {
  // Both tests must pass: a call that matches a pattern is still ignored when that pattern allows
  // calls in this scope.
  return call_pattern_matches(pattern, callee) && scope_violated(pattern, scope);
}

// Each matching pattern adds its own violation, so one call that matches two patterns in a list
// gives two findings, in pattern order.
void flag_calls(const std::vector<CallPattern>& patterns, const CallEdge& call, const LocatedDefinition& d,
                const std::string& qn, std::string_view who, std::string_view list_name, ScopeKind scope,
                std::vector<ScalingViolation>& out) {
  for (const CallPattern& pattern : patterns) {
    if (!pattern_counts(pattern, call.callee_qualified_name, scope)) continue;
    out.push_back(definition_violation(std::string(who) + " '" + qn + "' calls '" + call.callee_qualified_name +
                                           "' which matches a configured " + std::string(list_name) + " pattern",
                                       d, qn, pattern.suggestion, pattern.category, pattern.severity, scope));
  }
}

// The router name stays empty unless router_tag_name finds one. Blocking calls are recorded per
// call and per pattern, with the same test the violations use.
MiddlewareStackEntry stack_entry(const LocatedDefinition& d, std::string qn, const std::vector<const CallEdge*>& calls,
                                 const std::vector<CallPattern>& patterns) {
  MiddlewareStackEntry entry{std::move(qn), d.file_path, std::nullopt, d.definition.is_async,
                             d.definition.line_start, d.definition.line_end, {}};
  if (auto router = router_tag_name(d)) entry.router_name = std::string(*router);
  for (const CallEdge* call : calls) {
    for (const CallPattern& pattern : patterns) {
      if (!pattern_counts(pattern, call->callee_qualified_name, ScopeKind::Middleware)) continue;
      entry.blocking_calls.push_back(
          MiddlewareBlockingCall{call->callee_qualified_name, pattern.pattern, pattern.category, pattern.severity});
    }
  }
  return entry;
}

}  // namespace

void apply_endpoint_call_rules(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& definitions,
                               const CallGraph& graph, ScalingReport& report) {
  const EndpointRules& rules = policy.endpoints;
  // Nothing to check when the rules are off or both pattern lists are empty.
  if (!rules.enabled || (rules.blocking_calls.empty() && rules.cpu_bound_calls.empty())) return;
  for (const auto& d : definitions) {
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    // Each call is tested against the blocking list first and then the CPU-bound list, so for one
    // endpoint the violations are grouped by call.
    for (const CallEdge* call : calls_from(graph, qn)) {
      flag_calls(rules.blocking_calls, *call, d, qn, "Endpoint", "blocking_calls", ScopeKind::Endpoint,
                 report.violations);
      flag_calls(rules.cpu_bound_calls, *call, d, qn, "Endpoint", "cpu_bound_calls", ScopeKind::Endpoint,
                 report.violations);
    }
  }
}

void apply_middleware_rules(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& definitions,
                            const CallGraph& graph, ScalingReport& report) {
  const MiddlewareRules& rules = policy.middleware;
  // contains_text compares whole elements, so only a base listed exactly as "BaseHTTPMiddleware"
  // counts; each such class gives one violation.
  if (rules.enabled && rules.warn_on_base_http_middleware) {
    for (const auto& d : definitions) {
      if (!contains_text(d.definition.bases, "BaseHTTPMiddleware")) continue;
      std::string qn = qualified_name(d);
      report.violations.push_back(definition_violation(
          "Class '" + qn +
              "' extends BaseHTTPMiddleware; prefer simpler function-based middleware or lighter wrappers for "
              "scalability",
          d, qn, std::nullopt, "base_http_middleware", rules.base_http_middleware_severity, ScopeKind::Middleware));
    }
  }
  // The layer count is the number of definitions passing is_middleware; with 5 layers and a limit
  // of 4 one Medium finding is added, with no file or definition attached.
  if (rules.enabled && rules.max_middleware_layers) {
    const auto layers = static_cast<uint64_t>(std::ranges::count_if(definitions, is_middleware));
    if (layers > *rules.max_middleware_layers) {
      report.violations.push_back(ScalingViolation{
          "Project defines " + std::to_string(layers) + " FastAPI middleware layers (max allowed: " +
              std::to_string(*rules.max_middleware_layers) + ")",
          std::nullopt, std::nullopt, std::nullopt, "max_middleware_layers", ScalingSeverity::Medium,
          ScopeKind::Middleware});
    }
  }
  // One pass serves both the call findings and the stack: they come from the
  // same patterns under the same test.
  std::vector<MiddlewareStackEntry> stack;
  // The stack is built even when the rules are off; its entries still list calls that match
  // rules.blocking_calls.
  for (const auto& d : definitions) {
    if (!is_middleware(d)) continue;
    std::string qn = qualified_name(d);
    const auto calls = calls_from(graph, qn);
    if (rules.enabled) {
      for (const CallEdge* call : calls) {
        flag_calls(rules.blocking_calls, *call, d, qn, "Middleware", "blocking_calls", ScopeKind::Middleware,
                   report.violations);
      }
    }
    // qn is moved only here, after calls_from and flag_calls have used it; moving it earlier would
    // give flag_calls an empty name.
    stack.push_back(stack_entry(d, std::move(qn), calls, rules.blocking_calls));
  }
  // Replaces any middleware stack the report already held.
  sort_middleware_stack(stack);
  report.middleware_stack = std::move(stack);
}

void sort_middleware_stack(std::vector<MiddlewareStackEntry>& entries) {
  // std::string compares bytes as unsigned char, so a prefix sorts first.
  std::ranges::stable_sort(entries, {}, [](const MiddlewareStackEntry& e) {
    // std::tie compares the three keys in order; for example (a.py, 10), (a.py, 3), (b.py, 1) sort
    // to a.py:3, a.py:10, b.py:1, and equal keys keep definition order.
    return std::tie(e.file_path, e.line_start, e.qualified_name);
  });
}

// A missing category is written by optional_text_json, and severity by severity_json.
void to_json(nlohmann::json& out, const MiddlewareBlockingCall& c) {
  out = {{"callee", c.callee},
         {"pattern", c.pattern},
         {"category", optional_text_json(c.category)},
         {"severity", severity_json(c.severity)}};
}

// The blocking_calls vector becomes an array of objects written by the MiddlewareBlockingCall
// overload.
void to_json(nlohmann::json& out, const MiddlewareStackEntry& e) {
  out = {{"qualified_name", e.qualified_name}, {"file_path", e.file_path},
         {"router_name", optional_text_json(e.router_name)}, {"is_async", e.is_async},
         {"line_start", e.line_start}, {"line_end", e.line_end}, {"blocking_calls", e.blocking_calls}};
}

// Assigns the key, so it replaces any earlier "middleware_stack" value.
void write_middleware_stack(nlohmann::json& report, const std::vector<MiddlewareStackEntry>& entries) {
  report["middleware_stack"] = entries;
}

}  // namespace kolma::atlas
