// TEMPORARY stand-in for the rule frame until the scaling branch is merged.
#include "atlas/analysis/fastapi/frame_standin.hpp"

#include <algorithm>

namespace kolma::atlas {

// Dotted parts are joined only when non-empty: module "app.api", class "Users" and name "get" give
// "app.api.Users.get", and with module and class both empty the result is just "get".
std::string qualified_name(const LocatedDefinition& d) {
  std::string out = d.module_path;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!out.empty()) out += '.';
    out += part;
  };
  add(d.definition.class_path);
  if (!out.empty()) out += '.';
  out += d.definition.name;
  return out;
}

// Returns pointers into g.edges for each position stored under key, in stored order. An unknown
// key gives an empty list, positions past the end of the edge list are skipped, and the pointers
// last only while the edge list is unchanged.
static std::vector<const CallEdge*> lookup(const CallGraph& g, const EdgePositions& index, std::string_view key) {
  std::vector<const CallEdge*> out;
  auto it = index.find(std::string(key));
  if (it == index.end()) return out;
  for (std::size_t p : it->second)
    if (p < g.edges.size()) out.push_back(&g.edges[p]);
  return out;
}
std::vector<const CallEdge*> calls_from(const CallGraph& g, std::string_view c) { return lookup(g, g.edges_by_caller, c); }
std::vector<const CallEdge*> calls_to(const CallGraph& g, std::string_view c) { return lookup(g, g.edges_by_callee, c); }

static bool has_role(const LocatedDefinition& d, FastapiRole r) {
  return std::ranges::find(d.definition.roles, r) != d.definition.roles.end();
}
bool is_endpoint(const LocatedDefinition& d) {
  // The "fastapi_route" tag alone also makes an endpoint, though definition_scope reads only the
  // Route role.
  return has_role(d, FastapiRole::Route) || std::ranges::find(d.definition.tags, "fastapi_route") != d.definition.tags.end();
}
bool is_middleware(const LocatedDefinition& d) { return has_role(d, FastapiRole::Middleware); }
bool is_lifespan_handler(const LocatedDefinition& d) {
  return has_role(d, FastapiRole::LifespanStartup) || has_role(d, FastapiRole::LifespanShutdown);
}
// Route wins over the Middleware and lifespan roles; a definition with none of them falls to
// Dependency.
ScopeKind definition_scope(const LocatedDefinition& d) {
  if (has_role(d, FastapiRole::Route)) return ScopeKind::Endpoint;
  if (has_role(d, FastapiRole::Middleware)) return ScopeKind::Middleware;
  if (is_lifespan_handler(d)) return ScopeKind::Lifespan;
  return ScopeKind::Dependency;
}
std::optional<std::string_view> router_tag_name(const LocatedDefinition& d) {
  for (const auto& t : d.definition.tags)
    if (t.size() > 7 && t.starts_with("router_")) return std::string_view(t).substr(7);
  return std::nullopt;
}
bool call_pattern_matches(const CallPattern& p, std::string_view callee) {
  return p.is_prefix_match ? callee.starts_with(p.pattern) : callee == p.pattern;
}
bool scope_violated(const CallPattern& p, ScopeKind s) {
  // A forbidden scope always violates; otherwise a non-empty allowed list violates each scope it
  // omits, and an empty one violates none.
  if (std::ranges::find(p.forbidden_scopes, s) != p.forbidden_scopes.end()) return true;
  return !p.allowed_scopes.empty() && std::ranges::find(p.allowed_scopes, s) == p.allowed_scopes.end();
}

}  // namespace kolma::atlas
