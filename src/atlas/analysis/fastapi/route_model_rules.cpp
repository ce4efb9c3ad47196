/*
 * Two report phases walk the located definitions and append violations to the report. The first
 * flags endpoints on the "app" router whose module is not allowed by the router rules. The second
 * flags definitions tagged "pydantic_model" whose field or validator count exceeds a configured
 * maximum. Each phase returns an empty Status at once when its switches are off. Otherwise each
 * takes one bounds step per definition and returns the first failing Status from step or append,
 * leaving any violations already appended in the report.
 */
#include "atlas/analysis/fastapi/route_model_rules.hpp"

#include <string>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

Status apply_direct_route_rules(const ScalingInputs& in, ScalingReport& report, ScalingBounds& bounds) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const RouterRules& rules = policy.routers;
  // Both switches must be on. Otherwise no definition is read and no bounds step is spent.
  if (!rules.enabled || !rules.warn_on_direct_app_routes) return {};
  for (const auto& d : definitions) {
    // The step comes before the filters, so every definition counts against the bounds, not only
    // endpoints on "app".
    if (auto s = bounds.step(); !s) return s;
    // A definition without a router tag never equals "app" and is skipped, as is any non-endpoint.
    if (!is_endpoint(d) || router_tag_name(d) != "app") continue;
    // The allow-list exempts a module as a whole, whatever endpoints it declares.
    if (contains_text(rules.allowed_direct_route_modules, d.module_path)) continue;
    std::string qn = qualified_name(d);
    // The severity is taken from the policy, unlike the model violations below, which are always
    // Medium.
    auto s = bounds.append(report.violations,
                           definition_violation("Endpoint '" + qn + "' uses direct app routes in module '" +
                                                    d.module_path +
                                                    "' (prefer APIRouter instances for scalable routing)",
                                                d, qn,
                                                "Move this endpoint to an APIRouter or explicitly allow this module "
                                                "in RouterRules.allowed_direct_route_modules",
                                                "direct_app_route", rules.direct_app_route_severity,
                                                ScopeKind::Endpoint));
    if (!s) return s;
  }
  return {};
}

Status apply_model_rules(const ScalingInputs& in, ScalingReport& report, ScalingBounds& bounds) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const ModelRules& rules = policy.models;
  if (!rules.enabled) return {};
  const auto& max_fields = rules.thresholds.max_fields_per_model;
  const auto& max_validators = rules.thresholds.max_validators_per_model;
  // With neither maximum set, the loop is skipped entirely and spends no bounds steps.
  if (!max_fields && !max_validators) return {};
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    if (!contains_text(d.definition.tags, "pydantic_model")) continue;
    const auto& fields = d.definition.field_count;
    const auto& validators = d.definition.validator_count;
    // The check applies only when both the maximum and the model's count are known, and it is
    // strict: with a maximum of 20, a model with 20 fields passes and one with 21 is reported.
    if (max_fields && fields && *fields > *max_fields) {
      std::string qn = qualified_name(d);
      auto s = bounds.append(report.violations,
                             definition_violation("Pydantic model '" + qn + "' has " + std::to_string(*fields) +
                                                      " fields (max allowed: " + std::to_string(*max_fields) + ")",
                                                  d, qn,
                                                  "Consider splitting the model into smaller sub-models or "
                                                  "simplifying its schema",
                                                  "model_max_fields", ScalingSeverity::Medium, ScopeKind::Dependency));
      if (!s) return s;
    }
    // This check is independent of the field check, so one model can produce two violations.
    if (max_validators && validators && *validators > *max_validators) {
      std::string qn = qualified_name(d);
      auto s = bounds.append(report.violations,
                             definition_violation("Pydantic model '" + qn + "' defines " +
                                                      std::to_string(*validators) + " validators (max allowed: " +
                                                      std::to_string(*max_validators) + ")",
                                                  d, qn,
                                                  "Reduce validator count by consolidating logic or moving heavy "
                                                  "checks into services",
                                                  "model_max_validators", ScalingSeverity::Medium,
                                                  ScopeKind::Dependency));
      if (!s) return s;
    }
  }
  return {};
}

}  // namespace kolma::atlas
