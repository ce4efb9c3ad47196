// Resource creation and lifespan rules over hand-built definitions.
#include <doctest/doctest.h>

#include "atlas/analysis/fastapi/resource_rules.hpp"
#include "scaling_rules_fixture.hpp"

using namespace scaling_test;

namespace {

// One rule for kind "db", created by the exact call "create_engine". The default allows Dependency
// and Lifespan scopes; passing {} leaves the list empty, which, as the tests below show, turns the
// scope check off.
FastapiScalingPolicy db_policy(std::vector<ScopeKind> allowed = {ScopeKind::Dependency, ScopeKind::Lifespan}) {
  FastapiScalingPolicy policy;
  ResourceKindRule rule;
  rule.kind = "db";
  rule.create_call_patterns = {pattern("create_engine")};
  rule.allowed_scopes = std::move(allowed);
  policy.dependencies.resources = {rule};
  return policy;
}

// Resource rules only, with a fresh report each run.
ScalingReport run(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& defs, const CallGraph& g) {
  return run_phase(apply_resource_rules, policy, defs, g);
}

}  // namespace

// `make_engine` is a plain function and `get_items` an endpoint; both call "create_engine".
TEST_CASE("scaling rules: resources created outside allowed scopes and inline in endpoints") {
  const std::vector<LocatedDefinition> defs = {Def("make_engine", "app.db"),
                                               Def("get_items", "app.api").endpoint()};
  const auto g = graph_of({{"app.db.make_engine", "create_engine", "app/db.py", 3},
                           {"app.api.get_items", "create_engine", "app/api.py", 9}});

  FastapiScalingPolicy policy = db_policy();
  // The scope violation carries this severity rather than a fixed one.
  policy.dependencies.resources[0].severity_outside_allowed = ScalingSeverity::Critical;
  auto report = run(policy, defs, g);
  REQUIRE(report.violations.size() == 1);  // the plain function is a dependency: allowed
  // The qualified name is module plus name, and the violation has no suggestion.
  CHECK(report.violations[0] ==
        ScalingViolation{"Function 'app.api.get_items' (scope Endpoint) creates resource kind 'db' via call "
                         "'create_engine' which is outside allowed_scopes",
                         "app/api.py", "app.api.get_items", std::nullopt, "resource_scope", ScalingSeverity::Critical,
                         ScopeKind::Endpoint});

  // Forbidding the kind inline in endpoints adds a second violation after the scope one, for the
  // same call.
  policy.dependencies.forbid_inline_resources_in_endpoints = {"db"};
  report = run(policy, defs, g);
  CHECK(categories(report) == std::vector<std::string>{"resource_scope", "inline_resource_in_endpoint"});
  CHECK(report.violations[1].message ==
        "Endpoint 'app.api.get_items' creates resource kind 'db' inline via call 'create_engine' (consider moving "
        "creation into a dependency or background task)");
  CHECK(report.violations[1].severity == ScalingSeverity::Critical);
  CHECK(report.violations[1].scope == ScopeKind::Endpoint);

  // With no allowed scopes the scope check reports nothing, while the inline check still does.
  policy.dependencies.resources[0].allowed_scopes.clear();
  CHECK(categories(run(policy, defs, g)) == std::vector<std::string>{"inline_resource_in_endpoint"});
}

TEST_CASE("scaling rules: every matching call and pattern counts, the last rule of a kind wins") {
  const std::vector<LocatedDefinition> defs = {Def("get_items", "app.api").endpoint()};
  const auto g = graph_of({{"app.api.get_items", "create_engine", "app/api.py", 4},
                           {"app.api.get_items", "create_engine", "app/api.py", 8}});
  FastapiScalingPolicy policy = db_policy();
  CHECK(run(policy, defs, g).violations.size() == 2);  // two lines

  // The exact pattern and the prefix "create_" both match each call, so 2 calls × 2 patterns give
  // 4.
  policy.dependencies.resources[0].create_call_patterns.push_back(pattern("create_", true));
  CHECK(run(policy, defs, g).violations.size() == 4);  // two patterns per call

  // A second rule for "db" that allows endpoints replaces the first whole, patterns included, so
  // nothing is reported.
  ResourceKindRule later = db_policy({ScopeKind::Endpoint}).dependencies.resources[0];
  policy.dependencies.resources.push_back(later);
  CHECK(run(policy, defs, g).violations.empty());
}

TEST_CASE("scaling rules: module prefixes are plain byte prefixes") {
  const std::vector<LocatedDefinition> defs = {Def("a", "app").endpoint(), Def("b", "application").endpoint(),
                                               Def("c", "app.api").endpoint()};
  const auto g = graph_of({{"app.a", "create_engine"}, {"application.b", "create_engine"},
                           {"app.api.c", "create_engine"}});
  FastapiScalingPolicy policy = db_policy();
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& v : run(policy, defs, g).violations) out.push_back(*v.qualified_name);
    return out;
  };
  // Prefixes are tested against the module path, not the qualified name: "app" does not start with
  // "app.", though "app.a" does, so only the module "app.api" is kept.
  policy.dependencies.resources[0].module_prefixes = {"app."};
  CHECK(names() == std::vector<std::string>{"app.api.c"});
  // "app" is a byte prefix of "application" too, and the order follows the definitions.
  policy.dependencies.resources[0].module_prefixes = {"app"};
  CHECK(names() == std::vector<std::string>{"app.a", "application.b", "app.api.c"});
}

// Only the plain function is reported: the generator yields, and neither the endpoint nor the
// startup handler is judged by this rule.
TEST_CASE("scaling rules: resource providers must be yield dependencies") {
  const std::vector<LocatedDefinition> defs = {
      Def("plain", "app.db"), Def("yielding", "app.db").generator(), Def("get_items", "app.api").endpoint(),
      Def("on_start", "app.main").startup()};
  const auto g = graph_of({{"app.db.plain", "create_engine"}, {"app.db.yielding", "create_engine"},
                           {"app.api.get_items", "create_engine"}, {"app.main.on_start", "create_engine"}});
  // No allowed scopes, so no scope violations crowd the yield rule.
  FastapiScalingPolicy policy = db_policy({});
  policy.dependencies.require_yield_for_kinds = {"db"};
  // The missing-yield violation takes its severity from `severity_outside_allowed`.
  policy.dependencies.resources[0].severity_outside_allowed = ScalingSeverity::Low;
  const auto report = run(policy, defs, g);
  REQUIRE(report.violations.size() == 1);
  CHECK(report.violations[0] ==
        ScalingViolation{"Function 'app.db.plain' manages resource kind 'db' but does not use a yield-based pattern "
                         "(consider FastAPI's yield dependencies)",
                         "app/db.py", "app.db.plain", std::nullopt, "resource_missing_yield", ScalingSeverity::Low,
                         ScopeKind::Dependency});
}

TEST_CASE("scaling rules: kinds needing a lifespan handler, per module of creation") {
  std::vector<LocatedDefinition> defs = {Def("get_engine", "app.db"), Def("get_session", "app.db"),
                                         Def("on_start", "app.main").startup()};
  const auto g = graph_of({{"app.db.get_engine", "create_engine", "app/db.py"},
                           {"app.db.get_session", "create_engine", "app/db.py"}});
  FastapiScalingPolicy policy = db_policy();
  policy.lifespan.require_lifespan_for_kinds = {"db", "cache"};

  auto report = run(policy, defs, g);
  // One entry per kind and module of creation, however many creators; "cache" is never created, so
  // it has none. The first usage is `get_engine`, first in the sorted order of callers.
  REQUIRE(report.lifespan_map.size() == 1);
  CHECK(report.lifespan_map[0] == LifespanMapEntry{"db", "app.db", {"app.db.get_engine", "app/db.py"}, false});
  REQUIRE(report.violations.size() == 1);
  // Reported as High with scope Endpoint, though the first user is a plain function.
  CHECK(report.violations[0] ==
        ScalingViolation{"Module 'app.db' uses resource kind 'db' (first seen in 'app.db.get_engine') but defines no "
                         "FastAPI lifespan handlers (startup/shutdown)",
                         "app/db.py", "app.db.get_engine", std::nullopt, "missing_lifespan_for_resource",
                         ScalingSeverity::High, ScopeKind::Endpoint});

  // The map is written under "lifespan_map", one object per entry with these field names.
  nlohmann::json json = nlohmann::json::object();
  write_lifespan_map(json, report.lifespan_map);
  CHECK(json == nlohmann::json::parse(R"({"lifespan_map": [{"resource_kind": "db", "module": "app.db",
      "first_usage": {"qualified_name": "app.db.get_engine", "file_path": "app/db.py"},
      "has_lifespan_handler": false}]})"));

  // A startup handler in the creating module itself counts, whatever its name; `on_start` in
  // "app.main" did not count for "app.db".
  defs.push_back(Def("on_stop", "app.db").startup());
  report = run(policy, defs, g);
  REQUIRE(report.lifespan_map.size() == 1);
  CHECK(report.lifespan_map[0].has_lifespan_handler);
  CHECK(report.violations.empty());

  // An ignored module gets no map entry.
  policy.lifespan.ignore_modules = {"app.db"};
  report = run(policy, defs, g);
  CHECK(report.lifespan_map.empty());

  policy.lifespan.ignore_modules.clear();
  // With dependency rules off, neither the map nor any violation is produced.
  policy.dependencies.enabled = false;
  report = run(policy, defs, g);
  CHECK(report.lifespan_map.empty());
  CHECK(report.violations.empty());
}

// The method's qualified name includes its class, "app.db.Repo.connect"; the plain `connect` has
// no edges and so creates nothing.
TEST_CASE("scaling rules: a method's calls are its own, apart from a same-named function") {
  const std::vector<LocatedDefinition> defs = {
      Def("connect", "app.db"), Def("connect", "app.db").kind(DefinitionKind::Method).in_class("Repo")};
  const auto g = graph_of({{"app.db.Repo.connect", "create_engine", "app/db.py", 7}});
  FastapiScalingPolicy policy = db_policy({});
  policy.dependencies.require_yield_for_kinds = {"db"};
  const auto report = run(policy, defs, g);
  REQUIRE(report.violations.size() == 1);
  CHECK(report.violations[0].qualified_name == "app.db.Repo.connect");
}
