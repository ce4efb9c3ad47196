#include "atlas/analysis/fastapi/router_topology.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "atlas/analysis/fastapi/definition_tests.hpp"
#include "atlas/analysis/fastapi/router_names.hpp"
#include "atlas/analysis/fastapi/router_prefix_index.hpp"
#include "atlas/atlas.hpp"
#include "atlas/interrupt_check.hpp"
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
  explicit RouterSet(InterruptCheck& check) : check_(check) {}

  Status add(RouterAccumulator router) {
    if (auto s = index_prefix(router); !s) return s;
    by_name_.emplace(router.name, routers_.size());
    routers_.push_back(std::move(router));
    return {};
  }

  RouterAccumulator* find(std::string_view name) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &routers_[it->second];
  }

  Result<RouterAccumulator*> create(std::string name, std::string prefix) {
    RouterAccumulator r;
    r.name = name;
    r.variable = std::move(name);
    r.prefix = std::move(prefix);
    r.is_app = r.name == kApp;
    if (auto s = add(std::move(r)); !s) return fail(std::move(s.error()));
    return &routers_.back();
  }

  Status set_prefix(RouterAccumulator& router, std::string prefix) {
    router.prefix = std::move(prefix);
    return index_prefix(router);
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
  // go to the smaller name.
  Result<RouterAccumulator*> best_parent(const RouterAccumulator& child) {
    auto match = by_prefix_.match(*child.prefix, check_);
    if (!match) return fail(std::move(match.error()));
    if (match->same && *match->same->begin() < child.name) return find(*match->same->begin());
    if (match->longest_lead) return find(*match->longest_lead->begin());
    return nullptr;
  }

  std::vector<RouterAccumulator> take() { return std::move(routers_); }
  std::size_t size() const { return routers_.size(); }
  RouterAccumulator& at(std::size_t i) { return routers_[i]; }

 private:
  Status index_prefix(const RouterAccumulator& r) {
    if (!r.prefix || r.prefix->empty()) return {};
    return by_prefix_.add(*r.prefix, r.name, check_);
  }

  InterruptCheck& check_;
  std::vector<RouterAccumulator> routers_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  RouterPrefixIndex by_prefix_;
};

// The router that a prefix of two or more non-empty pieces is taken to hang
// off: named by its first piece, under all its pieces but the last.
struct InferredParent {
  std::string name;
  std::string prefix;
};

Result<std::optional<InferredParent>> inferred_parent(std::string_view prefix, InterruptCheck& check) {
  std::optional<std::string_view> first;
  std::string_view last;  // the latest piece, in the parent's prefix once another follows
  std::string parent_prefix;
  std::size_t start = 0;
  while (start <= prefix.size()) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    std::size_t end = prefix.find('/', start);
    if (end == std::string_view::npos) end = prefix.size();
    if (end > start) {
      if (first) (parent_prefix += '/') += last;
      last = prefix.substr(start, end - start);
      if (!first) first = last;
    }
    start = end + 1;
  }
  if (parent_prefix.empty()) return std::nullopt;
  return InferredParent{std::string(*first), std::move(parent_prefix)};
}

Status infer_router_includes(RouterSet& routers, InterruptCheck& check) {
  std::vector<std::string> children;
  for (std::size_t i = 0; i < routers.size(); ++i) children.push_back(routers.at(i).name);
  std::ranges::sort(children);

  for (const std::string& name : children) {
    if (auto s = check.step(); !s) return s;
    // Re-found each time: creating a router may move the others.
    auto child = [&]() -> RouterAccumulator& { return *routers.find(name); };
    const std::optional<std::string> prefix = child().prefix;
    if (prefix && !prefix->empty()) {
      auto best = routers.best_parent(child());
      if (!best) return fail(std::move(best.error()));
      if (*best && RouterSet::link(**best, child())) continue;
      auto inferred = inferred_parent(*prefix, check);
      if (!inferred) return fail(std::move(inferred.error()));
      if (*inferred) {
        auto& [parent_name, parent_prefix] = **inferred;
        RouterAccumulator* parent = routers.find(parent_name);
        if (!parent) {
          auto created = routers.create(parent_name, parent_prefix);
          if (!created) return fail(std::move(created.error()));
          parent = *created;
        }
        if (!parent->prefix) {
          if (auto s = routers.set_prefix(*parent, std::move(parent_prefix)); !s) return s;
        }
        if (RouterSet::link(*parent, child())) continue;
      }
    }
    if (RouterAccumulator* app = routers.find(kApp)) RouterSet::link(*app, child());
  }
  return {};
}

Status assign_names(std::vector<RouterAccumulator>& routers, InterruptCheck& check) {
  std::vector<RouterKey> keys;
  keys.reserve(routers.size());
  for (const RouterAccumulator& r : routers) keys.push_back({r.module, r.variable});
  auto names = router_names(keys, check);
  if (!names) return fail(std::move(names.error()));
  for (std::size_t i = 0; i < routers.size(); ++i) routers[i].name = std::move((*names)[i]);
  return {};
}

bool by_qualified_name(const TopologyEndpoint& a, const TopologyEndpoint& b) {
  return a.qualified_name < b.qualified_name;
}

}  // namespace

Result<RouterTopologyReport> build_router_topology(const std::vector<LocatedDefinition>& definitions) {
  InterruptCheck check{"while building the router topology"};
  RouterTopologyReport report;
  std::vector<RouterAccumulator> routers;
  // (module, variable) -> router; the key views texts of the definitions,
  // which outlive the map.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> by_identity;

  for (const LocatedDefinition& def : definitions) {
    // Every tag of a definition is read: a long list weighs as many steps.
    if (auto s = check.step(1 + def.tags().size()); !s) return fail(std::move(s.error()));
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

  if (auto s = assign_names(routers, check); !s) return fail(std::move(s.error()));
  RouterSet set(check);
  for (RouterAccumulator& r : routers) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (auto s = set.add(std::move(r)); !s) return fail(std::move(s.error()));
  }
  if (auto s = infer_router_includes(set, check); !s) return fail(std::move(s.error()));

  for (RouterAccumulator& r : set.take()) {
    if (auto s = check.step(1 + r.endpoints.size()); !s) return fail(std::move(s.error()));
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
    // Only the project's files are read from here on, not the index.
    if (auto gate = ensure_indexed(atlas); !gate) return fail(std::move(gate.error()));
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
