#include "atlas/analysis/fastapi/scaling_rules.hpp"

#include "atlas/analysis/fastapi/background_task_rules.hpp"
#include "atlas/analysis/fastapi/blocking_call_rules.hpp"
#include "atlas/analysis/fastapi/insight_sections.hpp"
#include "atlas/analysis/fastapi/resource_rules.hpp"
#include "atlas/analysis/fastapi/route_model_rules.hpp"

namespace kolma::atlas {

ScalingReport evaluate_scaling_rules(const ScalingInputs& in) {
  const FastapiScalingPolicy& policy = in.policy;
  ScalingReport report;
  report.policy_version = policy.version;
  report.stats.total_definitions = in.definitions.size();
  if (!policy.enabled) return report;

  if (policy.endpoints.enabled) apply_endpoint_rules(in, report);

  const DependencyRules& deps = policy.dependencies;
  if (deps.enabled && (!deps.resources.empty() || !deps.require_yield_for_kinds.empty() ||
                       !deps.forbid_inline_resources_in_endpoints.empty())) {
    apply_resource_rules(in, report);
  }
  if (policy.routers.enabled && policy.routers.warn_on_direct_app_routes) apply_direct_route_rules(in, report);
  if (policy.models.enabled) apply_model_rules(in, report);
  if (policy.endpoints.enabled &&
      (!policy.endpoints.blocking_calls.empty() || !policy.endpoints.cpu_bound_calls.empty())) {
    apply_blocking_call_rules(in, report);
  }
  apply_middleware_rules(in, report);
  if (policy.background_tasks.enabled && !policy.background_tasks.heavy_call_patterns.empty()) {
    apply_background_task_rules(in, report);
  }
  collect_insight_sections(in, report);
  return report;
}

}  // namespace kolma::atlas
