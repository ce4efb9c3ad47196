/*
 * Parses a policy YAML document into a FastapiScalingPolicy using the core::yaml readers. Each
 * record type has a fixed array of key names and a lambda that handles a key by its position in
 * that array. read_into passes each present key to the lambda and only then checks the required
 * keys. Section readers write into a default-constructed section in place, so keys left out keep
 * the member defaults. The exception is the four warning switches, which each section reader sets
 * to false before reading. The severity and scope text arrays must follow enumerator order, just
 * like the tables used for output.
 */
#include <array>
#include <limits>

#include "atlas/analysis/fastapi/scaling_policy.hpp"
#include "core/yaml_reader.hpp"

namespace kolma::atlas {
namespace {

namespace yaml = core::yaml;
using yaml::Read;
using yaml::Status;
using yaml::Value;

// These are the same texts, in the same order, that scaling_severity_text and scope_kind_text
// write. A policy turned into JSON therefore names its enums in words this reader accepts.
constexpr std::array<std::string_view, 4> kSeverityTexts = {"Critical", "High", "Medium", "Low"};
constexpr std::array<std::string_view, 5> kScopeTexts = {"endpoint", "dependency", "lifespan", "middleware",
                                                         "background_task"};

// Reads record `name` from `v` into `out`: each known key by `read_field`,
// then the first missing key among `required`.
template <std::size_t N, class F>
Status read_into(const Value& v, std::string_view name, const std::array<std::string_view, N>& fields,
                 std::initializer_list<std::size_t> required, F&& read_field) {
  // The set of keys read_record reports as seen is what require_fields checks the required
  // positions against.
  auto seen = yaml::read_record(v, name, fields, read_field);
  if (!seen) return std::unexpected(std::move(seen.error()));
  // This runs only when every present key was read without error, so a bad value is reported
  // before a missing required key.
  return yaml::require_fields(v, fields, *seen, required);
}

Status read_severity(const Value& v, ScalingSeverity& out) {
  return yaml::assign(yaml::read_enum<ScalingSeverity>(v, kSeverityTexts), out);
}

// Every item of the list must be one of the five scope texts; each item is read by read_enum.
Status read_scopes(const Value& v, std::vector<ScopeKind>& out) {
  return yaml::assign(
      yaml::read_list<ScopeKind>(v, [](const Value& item) { return yaml::read_enum<ScopeKind>(item, kScopeTexts); }),
      out);
}

Status read_count(const Value& v, std::optional<std::size_t>& out) {
  return yaml::assign(yaml::read_optional(v,
                                          [](const Value& value) -> Read<std::size_t> {
                                            // The bound passed is the largest size_t, so any count
                                            // size_t can hold is accepted.
                                            return yaml::read_unsigned(value, std::numeric_limits<std::size_t>::max());
                                          }),
                      out);
}

Status read_texts(const Value& v, std::vector<std::string>& out) { return yaml::assign(yaml::read_text_list(v), out); }

Read<CallPattern> read_call_pattern(const Value& v) {
  static constexpr std::array<std::string_view, 7> kFields = {
      "pattern", "is_prefix_match", "severity", "category", "suggestion", "allowed_scopes", "forbidden_scopes"};
  // Only `pattern` is required. For example, `{pattern: "requests."}` gives an exact match at High
  // severity with no category, no suggestion and no scopes, all member defaults.
  CallPattern p;
  Status s = read_into(v, "CallPattern", kFields, {0}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_text(value), p.pattern);
      case 1: return yaml::assign(yaml::read_bool(value), p.is_prefix_match);
      case 2: return read_severity(value, p.severity);
      case 3: return yaml::assign(yaml::read_optional(value, yaml::read_text), p.category);
      case 4: return yaml::assign(yaml::read_optional(value, yaml::read_text), p.suggestion);
      case 5: return read_scopes(value, p.allowed_scopes);
      // Positions follow kFields, so index 6, forbidden_scopes, falls to default. Reordering
      // kFields without the cases would fill the wrong members.
      default: return read_scopes(value, p.forbidden_scopes);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return p;
}

Status read_patterns(const Value& v, std::vector<CallPattern>& out) {
  return yaml::assign(yaml::read_list<CallPattern>(v, read_call_pattern), out);
}

Status read_endpoint_thresholds(const Value& v, EndpointThresholds& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"max_sync_endpoints", "max_endpoints_per_module",
                                                              "max_endpoints_per_router"};
  // No key is required, so an empty thresholds record leaves every limit absent.
  return read_into(v, "EndpointThresholds", kFields, {}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return read_count(value, out.max_sync_endpoints);
      case 1: return read_count(value, out.max_endpoints_per_module);
      default: return read_count(value, out.max_endpoints_per_router);
    }
  });
}

// The four warning switches are off inside a section that is present: a
// project that writes the section says what it wants warned about.
Status read_endpoints(const Value& v, EndpointRules& out) {
  static constexpr std::array<std::string_view, 6> kFields = {
      "enabled", "warn_on_sync_handlers", "sync_handler_severity", "blocking_calls", "cpu_bound_calls", "thresholds"};
  // This is set before any key is read, so a present section without the key keeps it false. Other
  // members keep their defaults: `endpoints: {}` gives enabled true, warn false and severity
  // Medium.
  out.warn_on_sync_handlers = false;
  return read_into(v, "EndpointRules", kFields, {}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_bool(value), out.enabled);
      case 1: return yaml::assign(yaml::read_bool(value), out.warn_on_sync_handlers);
      case 2: return read_severity(value, out.sync_handler_severity);
      case 3: return read_patterns(value, out.blocking_calls);
      case 4: return read_patterns(value, out.cpu_bound_calls);
      // Reads into the existing thresholds member, so only the keys present in the nested record
      // change.
      default: return read_endpoint_thresholds(value, out.thresholds);
    }
  });
}

Read<ResourceKindRule> read_resource(const Value& v) {
  static constexpr std::array<std::string_view, 5> kFields = {"kind", "create_call_patterns", "module_prefixes",
                                                              "allowed_scopes", "severity_outside_allowed"};
  ResourceKindRule r;
  // `kind` is the only required key; a resource rule without create_call_patterns or
  // module_prefixes keeps those lists empty.
  Status s = read_into(v, "ResourceKindRule", kFields, {0}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_text(value), r.kind);
      case 1: return read_patterns(value, r.create_call_patterns);
      case 2: return read_texts(value, r.module_prefixes);
      case 3: return read_scopes(value, r.allowed_scopes);
      default: return read_severity(value, r.severity_outside_allowed);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return r;
}

Status read_dependencies(const Value& v, DependencyRules& out) {
  static constexpr std::array<std::string_view, 4> kFields = {"enabled", "resources", "require_yield_for_kinds",
                                                              "forbid_inline_resources_in_endpoints"};
  return read_into(v, "DependencyRules", kFields, {}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_bool(value), out.enabled);
      // Each list item goes through read_resource, so a missing `kind` in any item fails the whole
      // dependencies section.
      case 1: return yaml::assign(yaml::read_list<ResourceKindRule>(value, read_resource), out.resources);
      case 2: return read_texts(value, out.require_yield_for_kinds);
      default: return read_texts(value, out.forbid_inline_resources_in_endpoints);
    }
  });
}

Status read_lifespan(const Value& v, LifespanRules& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"enabled", "require_lifespan_for_kinds",
                                                              "ignore_modules"};
  return read_into(v, "LifespanRules", kFields, {}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_bool(value), out.enabled);
      case 1: return read_texts(value, out.require_lifespan_for_kinds);
      default: return read_texts(value, out.ignore_modules);
    }
  });
}

Status read_router_thresholds(const Value& v, RouterThresholds& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"max_endpoints_per_module", "max_endpoints_per_router"};
  return read_into(v, "RouterThresholds", kFields, {}, [&](std::size_t field, const Value& value) -> Status {
    // With only two keys, position 0 selects the per-module limit and anything else the per-router
    // limit.
    return read_count(value, field == 0 ? out.max_endpoints_per_module : out.max_endpoints_per_router);
  });
}

Status read_routers(const Value& v, RouterRules& out) {
  static constexpr std::array<std::string_view, 5> kFields = {"enabled", "warn_on_direct_app_routes",
                                                              "direct_app_route_severity", "thresholds",
                                                              "allowed_direct_route_modules"};
  // Present section, absent key: direct app routes are not warned about, as in read_endpoints.
  out.warn_on_direct_app_routes = false;
  return read_into(v, "RouterRules", kFields, {}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_bool(value), out.enabled);
      case 1: return yaml::assign(yaml::read_bool(value), out.warn_on_direct_app_routes);
      case 2: return read_severity(value, out.direct_app_route_severity);
      case 3: return read_router_thresholds(value, out.thresholds);
      default: return read_texts(value, out.allowed_direct_route_modules);
    }
  });
}

Status read_middleware(const Value& v, MiddlewareRules& out) {
  static constexpr std::array<std::string_view, 5> kFields = {"enabled", "warn_on_base_http_middleware",
                                                              "base_http_middleware_severity", "max_middleware_layers",
                                                              "blocking_calls"};
  // Likewise for BaseHTTPMiddleware warnings: a present middleware section needs the key set to
  // true to keep them.
  out.warn_on_base_http_middleware = false;
  return read_into(v, "MiddlewareRules", kFields, {}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_bool(value), out.enabled);
      case 1: return yaml::assign(yaml::read_bool(value), out.warn_on_base_http_middleware);
      case 2: return read_severity(value, out.base_http_middleware_severity);
      case 3: return read_count(value, out.max_middleware_layers);
      default: return read_patterns(value, out.blocking_calls);
    }
  });
}

Read<JobQueuePattern> read_job_queue(const Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"name", "package", "enqueue_functions"};
  JobQueuePattern q;
  // Both name and package are required; enqueue_functions may be left out and is then empty.
  Status s = read_into(v, "JobQueuePattern", kFields, {0, 1}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_text(value), q.name);
      case 1: return yaml::assign(yaml::read_text(value), q.package);
      default: return read_texts(value, q.enqueue_functions);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return q;
}

Status read_background_tasks(const Value& v, BackgroundTaskRules& out) {
  static constexpr std::array<std::string_view, 4> kFields = {"enabled", "heavy_call_patterns", "job_queues",
                                                              "prefer_job_queues_for_heavy_tasks"};
  // The job-queue preference is off in a present section unless the file sets it.
  out.prefer_job_queues_for_heavy_tasks = false;
  return read_into(v, "BackgroundTaskRules", kFields, {}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_bool(value), out.enabled);
      case 1: return read_patterns(value, out.heavy_call_patterns);
      // Each queue item goes through read_job_queue, so any queue missing name or package fails
      // the section.
      case 2: return yaml::assign(yaml::read_list<JobQueuePattern>(value, read_job_queue), out.job_queues);
      default: return yaml::assign(yaml::read_bool(value), out.prefer_job_queues_for_heavy_tasks);
    }
  });
}

Status read_model_thresholds(const Value& v, ModelThresholds& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"max_fields_per_model", "max_nested_model_depth",
                                                              "max_validators_per_model"};
  return read_into(v, "ModelThresholds", kFields, {}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return read_count(value, out.max_fields_per_model);
      case 1: return read_count(value, out.max_nested_model_depth);
      default: return read_count(value, out.max_validators_per_model);
    }
  });
}

Status read_models(const Value& v, ModelRules& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"enabled", "thresholds", "allowlist"};
  // The allowlist is a list of texts, and the thresholds record follows the same no-required-keys
  // rule as the others.
  return read_into(v, "ModelRules", kFields, {}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_bool(value), out.enabled);
      case 1: return read_model_thresholds(value, out.thresholds);
      default: return read_texts(value, out.allowlist);
    }
  });
}

Read<FastapiScalingPolicy> read_policy(const Value& root) {
  static constexpr std::array<std::string_view, 12> kFields = {
      "version", "enabled",          "endpoints", "dependencies",   "lifespan",       "routers",
      "middleware", "background_tasks", "models", "external_calls", "db_query_calls", "env_call_patterns"};
  // Sections the file leaves out keep their defaults; so do the call lists,
  // which are empty (the built-in lists belong to a project without a file).
  FastapiScalingPolicy p;
  // `version` is the only required top-level key. A file holding just `version` gets default
  // sections and three empty call lists, not the built-in patterns.
  Status s = read_into(root, "FastapiScalingPolicy", kFields, {0}, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_text(value), p.version);
      case 1: return yaml::assign(yaml::read_bool(value), p.enabled);
      case 2: return read_endpoints(value, p.endpoints);
      case 3: return read_dependencies(value, p.dependencies);
      case 4: return read_lifespan(value, p.lifespan);
      case 5: return read_routers(value, p.routers);
      case 6: return read_middleware(value, p.middleware);
      case 7: return read_background_tasks(value, p.background_tasks);
      case 8: return read_models(value, p.models);
      // A file's external_calls list replaces the default empty list outright; nothing from
      // built_in is merged in.
      case 9: return read_patterns(value, p.external_calls);
      case 10: return read_patterns(value, p.db_query_calls);
      default: return read_patterns(value, p.env_call_patterns);
    }
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return p;
}

}  // namespace

std::expected<FastapiScalingPolicy, std::string> FastapiScalingPolicy::from_yaml(std::string_view text) {
  // A document that does not parse fails here, before any key is read, with the parser's own
  // message.
  auto doc = yaml::Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Reading starts at the document root under an empty name, and each nested reader goes down from
  // there.
  return read_policy(Value(*doc, doc->root(), ""));
}

}  // namespace kolma::atlas
