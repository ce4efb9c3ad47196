#include "atlas/analysis/fastapi/blocking_call_rules.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

namespace {

// A pattern flags a call only where its scope lists say the call does not belong.
bool pattern_counts(const CallPattern& pattern, std::string_view callee, ScopeKind scope) {
  return matches(pattern, callee) && scope_violated(pattern, scope);
}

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

void apply_blocking_call_rules(const ScalingInputs& in, ScalingReport& report) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const CallLookup& lookup = in.calls;
  const EndpointRules& rules = policy.endpoints;
  if (!rules.enabled || (rules.blocking_calls.empty() && rules.cpu_bound_calls.empty())) return;
  for (const auto& d : definitions) {
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    for (const CallEdge* call : lookup.calls_from(qn)) {
      flag_calls(rules.blocking_calls, *call, d, qn, "Endpoint", "blocking_calls", ScopeKind::Endpoint,
                 report.violations);
      flag_calls(rules.cpu_bound_calls, *call, d, qn, "Endpoint", "cpu_bound_calls", ScopeKind::Endpoint,
                 report.violations);
    }
  }
}

void apply_middleware_rules(const ScalingInputs& in, ScalingReport& report) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const CallLookup& lookup = in.calls;
  const MiddlewareRules& rules = policy.middleware;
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
  for (const auto& d : definitions) {
    if (!is_middleware(d)) continue;
    std::string qn = qualified_name(d);
    const auto calls = lookup.calls_from(qn);
    if (rules.enabled) {
      for (const CallEdge* call : calls) {
        flag_calls(rules.blocking_calls, *call, d, qn, "Middleware", "blocking_calls", ScopeKind::Middleware,
                   report.violations);
      }
    }
    stack.push_back(stack_entry(d, std::move(qn), calls, rules.blocking_calls));
  }
  sort_middleware_stack(stack);
  report.middleware_stack = std::move(stack);
}

void sort_middleware_stack(std::vector<MiddlewareStackEntry>& entries) {
  // std::string compares bytes as unsigned char, so a prefix sorts first.
  std::ranges::stable_sort(entries, {}, [](const MiddlewareStackEntry& e) {
    return std::tie(e.file_path, e.line_start, e.qualified_name);
  });
}

}  // namespace kolma::atlas
