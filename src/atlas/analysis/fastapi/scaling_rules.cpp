/*
 * Runs the scaling review. evaluate_scaling_rules fills in the policy version and the definition
 * count, and returns that bare report when the policy is off. Otherwise it runs the rule phases in
 * a fixed order, and every phase appends to the same report and shares one ScalingBounds built
 * from the caps. The first phase that fails stops the rest, and its error is returned in place of
 * the partial report.
 */
#include "atlas/analysis/fastapi/scaling_rules.hpp"

#include "atlas/analysis/fastapi/background_task_rules.hpp"
#include "atlas/analysis/fastapi/blocking_call_rules.hpp"
#include "atlas/analysis/fastapi/insight_sections.hpp"
#include "atlas/analysis/fastapi/resource_rules.hpp"
#include "atlas/analysis/fastapi/route_model_rules.hpp"

namespace kolma::atlas {

namespace {

// A phase is skipped when its policy section is disabled or all of its pattern lists are empty;
// the middleware phase and the insight sections always run.
Status run_phases(const ScalingInputs& in, ScalingReport& report, ScalingBounds& bounds) {
  const FastapiScalingPolicy& policy = in.policy;
  if (policy.endpoints.enabled) {
    if (auto s = apply_endpoint_rules(in, report, bounds); !s) return s;
  }
  const DependencyRules& deps = policy.dependencies;
  if (deps.enabled && (!deps.resources.empty() || !deps.require_yield_for_kinds.empty() ||
                       !deps.forbid_inline_resources_in_endpoints.empty())) {
    if (auto s = apply_resource_rules(in, report, bounds); !s) return s;
  }
  if (policy.routers.enabled && policy.routers.warn_on_direct_app_routes) {
    if (auto s = apply_direct_route_rules(in, report, bounds); !s) return s;
  }
  if (policy.models.enabled) {
    if (auto s = apply_model_rules(in, report, bounds); !s) return s;
  }
  // Shares the endpoints switch with the first phase but runs after the resource, router and model
  // phases, so its violations follow theirs in the report.
  if (policy.endpoints.enabled &&
      (!policy.endpoints.blocking_calls.empty() || !policy.endpoints.cpu_bound_calls.empty())) {
    if (auto s = apply_blocking_call_rules(in, report, bounds); !s) return s;
  }
  if (auto s = apply_middleware_rules(in, report, bounds); !s) return s;
  if (policy.background_tasks.enabled && !policy.background_tasks.heavy_call_patterns.empty()) {
    if (auto s = apply_background_task_rules(in, report, bounds); !s) return s;
  }
  return collect_insight_sections(in, report, bounds);
}

}  // namespace

Result<ScalingReport> evaluate_scaling_rules(const ScalingInputs& in, ReportCaps caps) {
  ScalingReport report;
  report.policy_version = in.policy.version;
  report.stats.total_definitions = in.definitions.size();
  // With the policy off, every stat except total_definitions stays zero and the report has no
  // violations or sections.
  if (!in.policy.enabled) return report;
  ScalingBounds bounds(caps);
  // Only the error is passed on; whatever the phases had appended is dropped.
  if (auto s = run_phases(in, report, bounds); !s) return fail(std::move(s.error()));
  return report;
}

}  // namespace kolma::atlas
