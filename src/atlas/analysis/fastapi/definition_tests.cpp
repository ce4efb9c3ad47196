/*
 * Derives a parsed definition's qualified name, FastAPI kind, rule scope and router variable from
 * its roles and tags alone.
 */
#include "atlas/analysis/fastapi/definition_tests.hpp"

#include <algorithm>

namespace kolma::atlas {

namespace {

bool has_role(const LocatedDefinition& def, FastapiRole role) {
  return std::ranges::find(def.roles(), role) != def.roles().end();
}

}  // namespace

std::string qualified_name(const LocatedDefinition& def) {
  std::string out = def.module_path;
  auto append = [&out](const std::string& piece) {
    if (!out.empty()) out += '.';
    out += piece;
  };
  // Module "app.api", class path "Service" and name "get" give "app.api.Service.get"; an empty
  // class path adds nothing.
  if (!def.definition.class_path.empty()) append(def.definition.class_path);
  append(def.definition.name);
  return out;
}

bool is_endpoint(const LocatedDefinition& def) {
  return has_role(def, FastapiRole::Route) || std::ranges::find(def.tags(), "fastapi_route") != def.tags().end();
}

bool is_middleware(const LocatedDefinition& def) { return has_role(def, FastapiRole::Middleware); }

bool is_lifespan_handler(const LocatedDefinition& def) {
  return has_role(def, FastapiRole::LifespanStartup) || has_role(def, FastapiRole::LifespanShutdown);
}

ScopeKind definition_scope(const LocatedDefinition& def) {
  // Only the route role picks Endpoint here. A definition that is an endpoint through its
  // "fastapi_route" tag alone gets the next scope that fits.
  if (has_role(def, FastapiRole::Route)) return ScopeKind::Endpoint;
  if (is_middleware(def)) return ScopeKind::Middleware;
  if (is_lifespan_handler(def)) return ScopeKind::Lifespan;
  return ScopeKind::Dependency;
}

std::optional<std::string_view> router_tag_name(const LocatedDefinition& def) {
  constexpr std::string_view kPrefix = "router_";
  for (const std::string& tag : def.tags()) {
    // The tag must be longer than the prefix, so a bare "router_" is skipped, while "router_api"
    // gives "api".
    if (tag.size() > kPrefix.size() && tag.starts_with(kPrefix)) return std::string_view(tag).substr(kPrefix.size());
  }
  return std::nullopt;
}

}  // namespace kolma::atlas
