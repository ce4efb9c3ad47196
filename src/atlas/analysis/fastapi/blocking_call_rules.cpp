/*
 * Flags calls from endpoints and middleware that match configured blocking or CPU-bound patterns,
 * checks middleware classes against BaseHTTPMiddleware and a layer limit, and builds the
 * middleware stack report. FlaggingPatterns pairs a pattern list with a CallPatternIndex built for
 * one scope. flag_calls turns each pattern a call matches into a violation. apply_middleware_rules
 * reads each middleware's calls once, for both its violations and its stack entry, and then sorts
 * the stack.
 */
#include "atlas/analysis/fastapi/blocking_call_rules.hpp"

#include <algorithm>
#include <string>
#include <tuple>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

namespace {

// The patterns of one list that flag calls at one scope: those whose scope
// lists say such a call does not belong there.
struct FlaggingPatterns {
  // Holds a reference to the list, so the list must outlive the struct. The index is built for the
  // scope `at` alone.
  FlaggingPatterns(const std::vector<CallPattern>& list, ScopeKind at) : patterns(list), index(list, at), scope(at) {}

  const std::vector<CallPattern>& patterns;
  CallPatternIndex index;
  ScopeKind scope;
};

// Leaves `ids` holding the matched indices for the caller to reuse. One violation is produced per
// match, worded like "Endpoint 'api.get' calls 'time.sleep' which matches a configured
// blocking_calls pattern".
Status flag_calls(const FlaggingPatterns& flagging, const CallEdge& call, const LocatedDefinition& d,
                  const std::string& qn, std::string_view who, std::string_view list_name, ScalingBounds& bounds,
                  std::vector<uint32_t>& ids, std::vector<ScalingViolation>& out) {
  flagging.index.matching(call.callee_qualified_name, ids);
  for (const uint32_t id : ids) {
    const CallPattern& pattern = flagging.patterns[id];
    auto s = bounds.append(out, definition_violation(std::string(who) + " '" + qn + "' calls '" +
                                                         call.callee_qualified_name + "' which matches a configured " +
                                                         std::string(list_name) + " pattern",
                                                     d, qn, pattern.suggestion, pattern.category, pattern.severity,
                                                     flagging.scope));
    if (!s) return s;
  }
  return {};
}

}  // namespace

Status apply_blocking_call_rules(const ScalingInputs& in, ScalingReport& report, ScalingBounds& bounds) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const CallLookup& lookup = in.calls;
  const EndpointRules& rules = policy.endpoints;
  // Nothing to do when endpoint rules are off or both pattern lists are empty.
  if (!rules.enabled || (rules.blocking_calls.empty() && rules.cpu_bound_calls.empty())) return {};
  const FlaggingPatterns blocking(rules.blocking_calls, ScopeKind::Endpoint);
  const FlaggingPatterns cpu_bound(rules.cpu_bound_calls, ScopeKind::Endpoint);
  // The lists can be non-empty while both indexes are empty, when no pattern flags calls at the
  // endpoint scope.
  if (blocking.index.empty() && cpu_bound.index.empty()) return {};
  std::vector<uint32_t> ids;
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    for (const CallEdge* call : lookup.calls_from(qn)) {
      if (auto s = bounds.step(); !s) return s;
      auto s = flag_calls(blocking, *call, d, qn, "Endpoint", "blocking_calls", bounds, ids, report.violations);
      // The CPU-bound patterns are tried only after the blocking ones succeed; a failure from
      // either ends the phase.
      if (s) s = flag_calls(cpu_bound, *call, d, qn, "Endpoint", "cpu_bound_calls", bounds, ids, report.violations);
      if (!s) return s;
    }
  }
  return {};
}

Status apply_middleware_rules(const ScalingInputs& in, ScalingReport& report, ScalingBounds& bounds) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const CallLookup& lookup = in.calls;
  const MiddlewareRules& rules = policy.middleware;
  if (rules.enabled && rules.warn_on_base_http_middleware) {
    for (const auto& d : definitions) {
      if (auto s = bounds.step(); !s) return s;
      if (!contains_text(d.definition.bases, "BaseHTTPMiddleware")) continue;
      std::string qn = qualified_name(d);
      auto s = bounds.append(report.violations,
                             definition_violation("Class '" + qn +
                                                      "' extends BaseHTTPMiddleware; prefer simpler function-based "
                                                      "middleware or lighter wrappers for scalability",
                                                  d, qn, std::nullopt, "base_http_middleware",
                                                  rules.base_http_middleware_severity, ScopeKind::Middleware));
      if (!s) return s;
    }
  }
  if (rules.enabled && rules.max_middleware_layers) {
    // Counts every middleware definition. With a maximum of 3 and five middleware, one
    // project-wide violation is raised, with medium severity and no file or line.
    const auto layers = static_cast<uint64_t>(std::ranges::count_if(definitions, is_middleware));
    if (layers > *rules.max_middleware_layers) {
      auto s = bounds.append(report.violations,
                             ScalingViolation{"Project defines " + std::to_string(layers) +
                                                  " FastAPI middleware layers (max allowed: " +
                                                  std::to_string(*rules.max_middleware_layers) + ")",
                                              std::nullopt, std::nullopt, std::nullopt, "max_middleware_layers",
                                              ScalingSeverity::Medium, ScopeKind::Middleware});
      if (!s) return s;
    }
  }
  // One pass serves both the call findings and the stack: they come from the
  // same patterns under the same test.
  const FlaggingPatterns blocking(rules.blocking_calls, ScopeKind::Middleware);
  // The blocking index is built even when middleware rules are off, because the stack entries
  // still list the matching calls.
  std::vector<uint32_t> ids;
  std::vector<MiddlewareStackEntry> stack;
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    if (!is_middleware(d)) continue;
    std::string qn = qualified_name(d);
    const auto calls = lookup.calls_from(qn);
    // Each entry starts with no blocking calls and no router; the router name is filled in only
    // when a router tag is found.
    MiddlewareStackEntry entry{qn, d.file_path, std::nullopt, d.definition.is_async, d.definition.line_start,
                               d.definition.line_end, {}};
    if (auto router = router_tag_name(d)) entry.router_name = std::string(*router);
    for (const CallEdge* call : calls) {
      if (auto s = bounds.step(); !s) return s;
      // When the rules are off no violations are raised, but the calls are still matched so the
      // stack can list them.
      if (rules.enabled) {
        auto s = flag_calls(blocking, *call, d, qn, "Middleware", "blocking_calls", bounds, ids, report.violations);
        if (!s) return s;
      } else {
        blocking.index.matching(call->callee_qualified_name, ids);
      }
      // `ids` index rules.blocking_calls, the same list the middleware FlaggingPatterns was built
      // from.
      for (const uint32_t id : ids) {
        const CallPattern& pattern = rules.blocking_calls[id];
        auto s = bounds.append(entry.blocking_calls, MiddlewareBlockingCall{call->callee_qualified_name,
                                                                            pattern.pattern, pattern.category,
                                                                            pattern.severity});
        if (!s) return s;
      }
    }
    // Every middleware definition gets an entry, even one with no blocking calls.
    if (auto s = bounds.append(stack, std::move(entry)); !s) return s;
  }
  // The report's stack is replaced only on success. An earlier failure leaves it untouched, though
  // some violations may already have been appended.
  sort_middleware_stack(stack);
  report.middleware_stack = std::move(stack);
  return {};
}

// Orders the entries by file path, then start line, then qualified name; the stable sort keeps
// definition order when all three tie. Entries at (b.py, 10), (a.py, 40) and (a.py, 5) end as
// (a.py, 5), (a.py, 40), (b.py, 10).
void sort_middleware_stack(std::vector<MiddlewareStackEntry>& entries) {
  // std::string compares bytes as unsigned char, so a prefix sorts first.
  std::ranges::stable_sort(entries, {}, [](const MiddlewareStackEntry& e) {
    return std::tie(e.file_path, e.line_start, e.qualified_name);
  });
}

}  // namespace kolma::atlas
