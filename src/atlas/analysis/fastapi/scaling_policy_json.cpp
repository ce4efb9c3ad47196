/*
 * Turns a FastapiScalingPolicy into a JSON value, using the same key names as the YAML file. There
 * is one helper per larger section, while lifespan and middleware are written inline. Enums are
 * written as the texts from scaling_severity_text and scope_kind_text, which are also the texts
 * the reader accepts. Absent optionals become null, and every vector becomes an array in its
 * stored order, so the output can be checked against a policy file key by key.
 */
#include "atlas/analysis/fastapi/scaling_policy_json.hpp"

namespace kolma::atlas {
namespace {

using Json = nlohmann::json;

// Serves both the optional texts and the optional counts. A present count of 0 becomes 0, not
// null, so "no limit" and a zero limit stay distinct.
template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// For example, {Endpoint, Lifespan} becomes ["endpoint", "lifespan"].
Json scope_list(const std::vector<ScopeKind>& scopes) {
  // Starting from an explicit array makes an empty scope list come out as [] rather than null,
  // which is what a default-constructed json value would stay with no items pushed.
  Json out = Json::array();
  for (ScopeKind s : scopes) out.push_back(scope_kind_text(s));
  return out;
}

Json pattern_list(const std::vector<CallPattern>& patterns) {
  // Explicitly an array for the same reason, so a policy with no patterns shows [].
  Json out = Json::array();
  for (const CallPattern& p : patterns) {
    // Each pattern becomes an object with all seven keys. Absent category or suggestion appear as
    // null rather than being left out.
    out.push_back({
        {"pattern", p.pattern},
        {"is_prefix_match", p.is_prefix_match},
        {"severity", scaling_severity_text(p.severity)},
        {"category", optional_value(p.category)},
        {"suggestion", optional_value(p.suggestion)},
        {"allowed_scopes", scope_list(p.allowed_scopes)},
        {"forbidden_scopes", scope_list(p.forbidden_scopes)},
    });
  }
  return out;
}

Json endpoints(const EndpointRules& e) {
  // Thresholds nest as their own object, matching the file's `endpoints.thresholds` section.
  return {
      {"enabled", e.enabled},
      {"warn_on_sync_handlers", e.warn_on_sync_handlers},
      {"sync_handler_severity", scaling_severity_text(e.sync_handler_severity)},
      {"blocking_calls", pattern_list(e.blocking_calls)},
      {"cpu_bound_calls", pattern_list(e.cpu_bound_calls)},
      {"thresholds",
       {
           {"max_sync_endpoints", optional_value(e.thresholds.max_sync_endpoints)},
           {"max_endpoints_per_module", optional_value(e.thresholds.max_endpoints_per_module)},
           {"max_endpoints_per_router", optional_value(e.thresholds.max_endpoints_per_router)},
       }},
  };
}

Json dependencies(const DependencyRules& d) {
  // An explicit array, so a policy with no resource rules writes [] for resources.
  Json resources = Json::array();
  for (const ResourceKindRule& r : d.resources) {
    resources.push_back({
        {"kind", r.kind},
        {"create_call_patterns", pattern_list(r.create_call_patterns)},
        {"module_prefixes", r.module_prefixes},
        {"allowed_scopes", scope_list(r.allowed_scopes)},
        {"severity_outside_allowed", scaling_severity_text(r.severity_outside_allowed)},
    });
  }
  // The two text lists convert directly from vectors of strings to JSON arrays.
  return {
      {"enabled", d.enabled},
      {"resources", std::move(resources)},
      {"require_yield_for_kinds", d.require_yield_for_kinds},
      {"forbid_inline_resources_in_endpoints", d.forbid_inline_resources_in_endpoints},
  };
}

Json routers(const RouterRules& r) {
  return {
      {"enabled", r.enabled},
      {"warn_on_direct_app_routes", r.warn_on_direct_app_routes},
      {"direct_app_route_severity", scaling_severity_text(r.direct_app_route_severity)},
      {"thresholds",
       {
           {"max_endpoints_per_module", optional_value(r.thresholds.max_endpoints_per_module)},
           {"max_endpoints_per_router", optional_value(r.thresholds.max_endpoints_per_router)},
       }},
      {"allowed_direct_route_modules", r.allowed_direct_route_modules},
  };
}

Json background_tasks(const BackgroundTaskRules& b) {
  Json queues = Json::array();
  for (const JobQueuePattern& q : b.job_queues) {
    // Each job queue becomes an object; its enqueue function names stay in their stored order.
    queues.push_back({{"name", q.name}, {"package", q.package}, {"enqueue_functions", q.enqueue_functions}});
  }
  return {
      {"enabled", b.enabled},
      {"heavy_call_patterns", pattern_list(b.heavy_call_patterns)},
      {"job_queues", std::move(queues)},
      {"prefer_job_queues_for_heavy_tasks", b.prefer_job_queues_for_heavy_tasks},
  };
}

Json models(const ModelRules& m) {
  return {
      {"enabled", m.enabled},
      {"thresholds",
       {
           {"max_fields_per_model", optional_value(m.thresholds.max_fields_per_model)},
           {"max_nested_model_depth", optional_value(m.thresholds.max_nested_model_depth)},
           {"max_validators_per_model", optional_value(m.thresholds.max_validators_per_model)},
       }},
      {"allowlist", m.allowlist},
  };
}

}  // namespace

// nlohmann's default object type keeps keys sorted, so the printed key order follows the alphabet,
// not the order listed here.
nlohmann::json scaling_policy_to_json(const FastapiScalingPolicy& p) {
  return {
      {"version", p.version},
      {"enabled", p.enabled},
      {"endpoints", endpoints(p.endpoints)},
      {"dependencies", dependencies(p.dependencies)},
      {"lifespan",
       {
           {"enabled", p.lifespan.enabled},
           {"require_lifespan_for_kinds", p.lifespan.require_lifespan_for_kinds},
           {"ignore_modules", p.lifespan.ignore_modules},
       }},
      {"routers", routers(p.routers)},
      {"middleware",
       {
           {"enabled", p.middleware.enabled},
           {"warn_on_base_http_middleware", p.middleware.warn_on_base_http_middleware},
           {"base_http_middleware_severity", scaling_severity_text(p.middleware.base_http_middleware_severity)},
           {"max_middleware_layers", optional_value(p.middleware.max_middleware_layers)},
           {"blocking_calls", pattern_list(p.middleware.blocking_calls)},
       }},
      {"background_tasks", background_tasks(p.background_tasks)},
      {"models", models(p.models)},
      {"external_calls", pattern_list(p.external_calls)},
      {"db_query_calls", pattern_list(p.db_query_calls)},
      {"env_call_patterns", pattern_list(p.env_call_patterns)},
  };
}

}  // namespace kolma::atlas
