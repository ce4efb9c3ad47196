#include "atlas/analysis/fastapi/router_topology.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "atlas/analysis/fastapi/definition_tests.hpp"
#include "atlas/analysis/fastapi/router_names.hpp"
#include "atlas/atlas.hpp"
#include "atlas/staleness.hpp"
#include "core/logging.hpp"

namespace kolma::atlas {

using log::Level;

namespace {

constexpr std::string_view kTarget = "kolma_atlas";
constexpr std::string_view kUnscoped = "unscoped";
constexpr std::string_view kApp = "app";

struct RouterAccumulator {
  std::string module;    // empty for routers not declared in a module
  std::string variable;  // the name the router is known by in its module
  std::string name;
  std::optional<std::string> prefix;
  std::set<std::string> modules;
  std::set<std::string> includes;
  std::vector<TopologyEndpoint> endpoints;
  bool is_app = false;
};

TopologyEndpoint endpoint_of(const LocatedDefinition& def) {
  TopologyEndpoint e;
  // The dot is written even for an empty module path, unlike the rules'
  // qualified name; the class chain is carried as there.
  e.qualified_name = def.module_path + '.';
  if (!def.definition.class_path.empty()) e.qualified_name += def.definition.class_path + '.';
  e.qualified_name += def.name();
  e.file_path = def.file_path;
  for (const std::string& tag : def.tags()) {
    if (tag.starts_with("http_")) e.http_methods.push_back(tag.substr(5));
  }
  std::ranges::sort(e.http_methods);
  const auto repeats = std::ranges::unique(e.http_methods);
  e.http_methods.erase(repeats.begin(), repeats.end());
  e.route_path = def.definition.route_path;
  e.router_prefix = def.definition.router_prefix;
  return e;
}

// The routers of the route pass, then of the include pass, by name and by
// prefix.
class RouterSet {
 public:
  explicit RouterSet(std::vector<RouterAccumulator> routers) : routers_(std::move(routers)) {
    for (std::size_t i = 0; i < routers_.size(); ++i) {
      by_name_.emplace(routers_[i].name, i);
      index_prefix(routers_[i]);
    }
  }

  RouterAccumulator* find(std::string_view name) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &routers_[it->second];
  }

  RouterAccumulator& create(std::string name, std::string prefix) {
    RouterAccumulator r;
    r.name = name;
    r.variable = name;
    r.prefix = std::move(prefix);
    r.is_app = r.name == kApp;
    by_name_.emplace(std::move(name), routers_.size());
    index_prefix(r);
    routers_.push_back(std::move(r));
    return routers_.back();
  }

  void set_prefix(RouterAccumulator& router, std::string prefix) {
    router.prefix = std::move(prefix);
    index_prefix(router);
  }

  // Mounts `child` in `parent` unless that would make a router include
  // itself or two routers include each other.
  static bool link(RouterAccumulator& parent, const RouterAccumulator& child) {
    if (&parent == &child || child.includes.contains(parent.name)) return false;
    parent.includes.insert(child.name);
    return true;
  }

  // The router whose prefix is the longest non-empty lead of the child's:
  // the child's prefix itself or a leading run of its path pieces ("/api/r1"
  // leads "/api/r1/x" but not "/api/r10"). A router with the very same prefix
  // counts only when its name sorts before the child's, so routers sharing
  // one prefix hang off the first of them rather than off each other; ties
  // go to the smaller name. The leads are looked up, not searched for, so
  // the pass stays near-linear however many routers a project declares.
  RouterAccumulator* best_parent(const RouterAccumulator& child) {
    const std::string_view p = *child.prefix;
    if (auto it = by_prefix_.find(p); it != by_prefix_.end() && *it->second.begin() < child.name) {
      return find(*it->second.begin());
    }
    for (std::size_t i = p.size(); i-- > 0;) {
      if (p[i] != '/') continue;
      // A lead ending in the separator is the longer of the two at this cut.
      for (std::string_view lead : {p.substr(0, i + 1), p.substr(0, i)}) {
        if (lead.empty() || lead.size() == p.size()) continue;
        if (auto it = by_prefix_.find(lead); it != by_prefix_.end()) return find(*it->second.begin());
      }
    }
    return nullptr;
  }

  std::vector<RouterAccumulator> take() { return std::move(routers_); }
  std::size_t size() const { return routers_.size(); }
  RouterAccumulator& at(std::size_t i) { return routers_[i]; }

 private:
  void index_prefix(const RouterAccumulator& r) {
    if (r.prefix && !r.prefix->empty()) by_prefix_[*r.prefix].insert(r.name);
  }

  std::vector<RouterAccumulator> routers_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  // Non-empty prefix -> names of the routers that have it, ascending.
  std::map<std::string, std::set<std::string>, std::less<>> by_prefix_;
};

// Non-empty pieces of a URL prefix.
std::vector<std::string_view> prefix_pieces(std::string_view prefix) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= prefix.size()) {
    std::size_t end = prefix.find('/', start);
    if (end == std::string_view::npos) end = prefix.size();
    if (end > start) pieces.push_back(prefix.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

void infer_router_includes(RouterSet& routers) {
  std::vector<std::string> children;
  for (std::size_t i = 0; i < routers.size(); ++i) children.push_back(routers.at(i).name);
  std::ranges::sort(children);

  for (const std::string& name : children) {
    // Re-found each time: creating a router may move the others.
    auto child = [&]() -> RouterAccumulator& { return *routers.find(name); };
    const std::optional<std::string> prefix = child().prefix;
    if (prefix && !prefix->empty()) {
      if (RouterAccumulator* parent = routers.best_parent(child()); parent && RouterSet::link(*parent, child())) {
        continue;
      }
      const std::vector<std::string_view> pieces = prefix_pieces(*prefix);
      if (pieces.size() >= 2) {
        std::string parent_prefix;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) (parent_prefix += '/') += pieces[i];
        const std::string parent_name(pieces.front());
        RouterAccumulator* parent = routers.find(parent_name);
        if (!parent) parent = &routers.create(parent_name, parent_prefix);
        if (!parent->prefix) routers.set_prefix(*parent, parent_prefix);
        if (RouterSet::link(*parent, child())) continue;
      }
    }
    if (RouterAccumulator* app = routers.find(kApp)) RouterSet::link(*app, child());
  }
}

void assign_names(std::vector<RouterAccumulator>& routers) {
  std::vector<RouterKey> keys;
  keys.reserve(routers.size());
  for (const RouterAccumulator& r : routers) keys.push_back({r.module, r.variable});
  std::vector<std::string> names = router_names(keys);
  for (std::size_t i = 0; i < routers.size(); ++i) routers[i].name = std::move(names[i]);
}

bool by_qualified_name(const TopologyEndpoint& a, const TopologyEndpoint& b) {
  return a.qualified_name < b.qualified_name;
}

}  // namespace

RouterTopologyReport build_router_topology(const std::vector<LocatedDefinition>& definitions) {
  RouterTopologyReport report;
  std::vector<RouterAccumulator> routers;
  // (module, variable) -> router; the key views texts of the definitions,
  // which outlive the map.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> by_identity;

  for (const LocatedDefinition& def : definitions) {
    if (!is_endpoint(def)) continue;
    TopologyEndpoint endpoint = endpoint_of(def);
    const std::optional<std::string_view> variable = router_tag_name(def);
    const std::string_view module = variable ? std::string_view(def.module_path) : std::string_view();
    auto [it, added] = by_identity.try_emplace({module, variable.value_or(kUnscoped)}, routers.size());
    if (added) {
      RouterAccumulator r;
      r.module = module;
      r.variable = variable.value_or(kUnscoped);
      r.is_app = variable == kApp;
      routers.push_back(std::move(r));
    }
    RouterAccumulator& router = routers[it->second];
    if (!router.prefix && def.definition.router_prefix) router.prefix = def.definition.router_prefix;
    router.modules.insert(def.module_path);
    if (router.is_app) report.direct_app_routes.push_back(endpoint);
    router.endpoints.push_back(std::move(endpoint));
  }
  if (routers.empty()) return report;

  assign_names(routers);
  RouterSet set(std::move(routers));
  infer_router_includes(set);

  for (RouterAccumulator& r : set.take()) {
    RouterInfo info;
    info.name = std::move(r.name);
    info.modules.assign(r.modules.begin(), r.modules.end());
    info.includes.assign(r.includes.begin(), r.includes.end());
    info.endpoints = std::move(r.endpoints);
    std::ranges::stable_sort(info.endpoints, by_qualified_name);
    info.prefix = std::move(r.prefix);
    info.is_app = r.is_app;
    report.routers.push_back(std::move(info));
  }
  std::ranges::sort(report.routers, {}, &RouterInfo::name);
  std::ranges::stable_sort(report.direct_app_routes, by_qualified_name);
  return report;
}

Result<RouterTopologyReport> analyze_fastapi_router_topology(Atlas& atlas) {
  KLOG_SPAN(span, Level::Info, kTarget, "analyze_fastapi_router_topology");
  auto run = [&]() -> Result<RouterTopologyReport> {
    if (auto rc = ensure_indexed(atlas); !rc) return fail(std::move(rc.error()));
    auto collected = collect_located_definitions(
        atlas, {.skipped = "Skipping file denied by security configuration during router topology analysis",
                .parse_failed = "Failed to parse file during FastAPI router topology analysis"});
    if (!collected) return fail(std::move(collected.error()));
    return build_router_topology(collected->definitions);
  };
  auto report = run();
  if (!report) KLOG(Level::Error, kTarget, "", log::display("error", report.error().message()));
  return report;
}

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json endpoints_json(const std::vector<TopologyEndpoint>& endpoints) {
  nlohmann::json out = nlohmann::json::array();
  for (const TopologyEndpoint& e : endpoints) {
    out.push_back({{"qualified_name", e.qualified_name},
                   {"file_path", e.file_path},
                   {"http_methods", e.http_methods},
                   {"route_path", optional_text(e.route_path)},
                   {"router_prefix", optional_text(e.router_prefix)}});
  }
  return out;
}

}  // namespace

nlohmann::json write_router_topology_json(const RouterTopologyReport& report) {
  nlohmann::json routers = nlohmann::json::array();
  for (const RouterInfo& r : report.routers) {
    routers.push_back({{"name", r.name},
                       {"prefix", optional_text(r.prefix)},
                       {"modules", r.modules},
                       {"includes", r.includes},
                       {"endpoints", endpoints_json(r.endpoints)},
                       {"is_app", r.is_app}});
  }
  return {{"routers", std::move(routers)}, {"direct_app_routes", endpoints_json(report.direct_app_routes)}};
}

}  // namespace kolma::atlas
