/*
 * Reports each endpoint call that matches a heavy-call pattern, noting whether the endpoint also
 * enqueues work on a configured job queue. When the policy prefers queues, it raises a violation
 * for heavy calls made with no enqueue. The enqueue callees are built once as a set of texts and
 * the heavy patterns once as a CallPatternIndex. Each endpoint's calls are read from the lookup by
 * qualified name.
 */
#include "atlas/analysis/fastapi/background_task_rules.hpp"

#include <string>
#include <unordered_set>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

namespace {

// Every callee text that counts as putting work on a configured queue: each
// enqueue function bare and under its queue's package.
std::unordered_set<std::string> enqueue_callees(const std::vector<JobQueuePattern>& queues) {
  // A queue with package "jobs" and function "enqueue" contributes both "enqueue" and
  // "jobs.enqueue".
  std::unordered_set<std::string> out;
  for (const auto& queue : queues) {
    for (const auto& function : queue.enqueue_functions) {
      out.insert(function);
      out.insert(queue.package + "." + function);
    }
  }
  return out;
}

}  // namespace

Status apply_background_task_rules(const ScalingInputs& in, ScalingReport& report, ScalingBounds& bounds) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const CallLookup& lookup = in.calls;
  const BackgroundTaskRules& rules = policy.background_tasks;
  if (!rules.enabled || rules.heavy_call_patterns.empty()) return {};
  const auto enqueuers = enqueue_callees(rules.job_queues);
  const CallPatternIndex heavy(rules.heavy_call_patterns);
  std::vector<uint32_t> ids;
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    const auto calls = lookup.calls_from(qn);
    if (calls.empty()) continue;
    // The scan for an enqueue call below is charged up front, one step per call.
    if (auto s = bounds.step(calls.size()); !s) return s;
    // Decided once per endpoint: a single enqueue call anywhere in it marks all of its heavy calls
    // as queued.
    const bool enqueues =
        std::ranges::any_of(calls, [&](const CallEdge* c) { return enqueuers.contains(c->callee_qualified_name); });
    for (const CallEdge* call : calls) {
      if (auto s = bounds.step(); !s) return s;
      const std::string& callee = call->callee_qualified_name;
      // Fills `ids` with the indices into heavy_call_patterns of the patterns this callee matches;
      // the vector is reused across calls.
      heavy.matching(callee, ids);
      for (const uint32_t id : ids) {
        const CallPattern& pattern = rules.heavy_call_patterns[id];
        // An insight is recorded for each match whether or not a violation follows; its last two
        // fields are the enqueue flag and its negation.
        auto s = bounds.append(report.background_insights,
                               BackgroundInsight{qn, d.file_path, callee, pattern.pattern, enqueues, !enqueues});
        if (!s) return s;
        // A violation is raised only when the endpoint enqueues nothing and the policy prefers job
        // queues for heavy tasks.
        if (enqueues || !rules.prefer_job_queues_for_heavy_tasks) continue;
        s = bounds.append(report.violations,
                          definition_violation("Endpoint '" + qn + "' calls '" + callee +
                                                   "' which matches a heavy_call_patterns entry but does not "
                                                   "enqueue any configured job queue task",
                                               d, qn, pattern.suggestion, pattern.category, pattern.severity,
                                               ScopeKind::BackgroundTask));
        if (!s) return s;
      }
    }
  }
  return {};
}

}  // namespace kolma::atlas
