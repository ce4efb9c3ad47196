/*
 * Exercises the FastAPI scaling checks on small hand-built inputs. The helpers assemble
 * definitions and call edges, and the early cases check naming, scope classification, call-pattern
 * matching and call lookups. The last case runs evaluate_scaling_rules over five definitions with
 * an empty call graph under several policy settings. It compares the violation categories and
 * messages in the order the evaluator emits them.
 */
#include <doctest/doctest.h>

#include <optional>
#include <string>
#include <vector>

#include "atlas/analysis/fastapi/call_lookup.hpp"
#include "atlas/analysis/fastapi/call_pattern_index.hpp"
#include "atlas/analysis/fastapi/call_pattern_match.hpp"
#include "atlas/analysis/fastapi/definition_tests.hpp"
#include "atlas/analysis/fastapi/scaling_rules.hpp"

using namespace kolma::atlas;

namespace {

using Strings = std::vector<std::string>;

// Builds a bare definition whose file path is the module path plus `.py`, so `app.users` gives
// `app.users.py`, as the violation checks below expect.
LocatedDefinition def(std::string module, std::string name, Strings tags = {}, std::vector<FastapiRole> roles = {}) {
  LocatedDefinition d;
  d.module_path = std::move(module);
  d.file_path = d.module_path + ".py";
  d.definition.name = std::move(name);
  d.definition.tags = std::move(tags);
  d.definition.roles = std::move(roles);
  return d;
}

// Makes a GET route handler tagged `fastapi_route` and `router_<router>` with the Route role,
// differing only in the async flag.
LocatedDefinition endpoint(std::string module, std::string name, std::string router, bool async = false) {
  LocatedDefinition d = def(std::move(module), std::move(name), {"http_get", "fastapi_route", "router_" + router},
                            {FastapiRole::Route});
  d.definition.is_async = async;
  return d;
}

CallEdge edge(std::string caller, std::string callee, std::string file, uint32_t line) {
  return CallEdge{std::move(caller), std::move(callee), std::move(file), line};
}

// Yields an empty text where a violation has no category, so the report order stays comparable.
Strings categories(const ScalingReport& report) {
  Strings out;
  for (const auto& v : report.violations) out.push_back(v.category.value_or(""));
  return out;
}

}  // namespace

TEST_CASE("scaling frame: naming, classifying and scoping a definition") {
  LocatedDefinition method = def("app.svc", "save");
  method.definition.class_path = "Outer.Repo";
  // The class path sits between module and name, and an empty module drops the module part and its
  // dot.
  CHECK(qualified_name(method) == "app.svc.Outer.Repo.save");
  CHECK(qualified_name(def("app.api", "name")) == "app.api.name");
  CHECK(qualified_name(def("", "bare")) == "bare");

  // The route tag alone makes is_endpoint true, but scope follows roles: with no roles it is
  // Dependency, and Route outranks Middleware when both are present.
  const LocatedDefinition tagged_only = def("m", "f", {"fastapi_route"});
  CHECK(is_endpoint(tagged_only));
  CHECK(definition_scope(tagged_only) == ScopeKind::Dependency);
  CHECK(definition_scope(def("m", "f", {}, {FastapiRole::Middleware, FastapiRole::Route})) == ScopeKind::Endpoint);
  CHECK(definition_scope(def("m", "f", {}, {FastapiRole::Middleware})) == ScopeKind::Middleware);
  CHECK(definition_scope(def("m", "f", {}, {FastapiRole::LifespanShutdown})) == ScopeKind::Lifespan);
  CHECK(is_lifespan_handler(def("m", "f", {}, {FastapiRole::LifespanStartup})));
  // Middleware is recognised by role, not by the `fastapi_middleware` tag.
  CHECK_FALSE(is_middleware(def("m", "f", {"fastapi_middleware"})));

  // The first `router_` tag with a non-empty suffix names the router, and a bare `router_` is
  // skipped.
  CHECK(router_tag_name(def("m", "f", {"http_get", "router_", "router_a", "router_b"})) == "a");
  CHECK_FALSE(router_tag_name(def("m", "f", {"router_"})).has_value());
}

TEST_CASE("scaling frame: call patterns match callee texts and scopes") {
  struct Case {
    const char* pattern;
    bool prefix;
    const char* callee;
    bool expected;
  };
  // Prefix patterns compare literal, case-sensitive text, and a callee equal to the prefix
  // matches. `requests.` misses `requests_mock.get`, and a non-prefix pattern needs the whole
  // callee.
  const Case cases[] = {
      {"requests.", true, "requests.get", true},   {"requests.", true, "requests.", true},
      {"requests.", true, "requests_mock.get", false}, {"requests", false, "requests.get", false},
      {"Requests.", true, "requests.get", false},  {"session.commit", false, "session.commit", true},
  };
  for (const Case& c : cases) {
    CAPTURE(c.pattern);
    CAPTURE(c.callee);
    CallPattern p;
    p.pattern = c.pattern;
    p.is_prefix_match = c.prefix;
    std::vector<uint32_t> ids;
    CallPatternIndex({p}).matching(c.callee, ids);
    CHECK(!ids.empty() == c.expected);
  }

  CallPattern p;
  // With no allowed and no forbidden scopes nothing is violated. A non-empty allowed list rejects
  // scopes outside it, and a forbidden scope is violated even when it is also allowed.
  CHECK_FALSE(scope_violated(p, ScopeKind::Endpoint));
  p.allowed_scopes = {ScopeKind::Dependency};
  CHECK(scope_violated(p, ScopeKind::Endpoint));
  CHECK_FALSE(scope_violated(p, ScopeKind::Dependency));
  p.forbidden_scopes = {ScopeKind::Dependency};
  CHECK(scope_violated(p, ScopeKind::Dependency));
}

TEST_CASE("scaling frame: call lookups follow the edge list") {
  CallGraph graph;
  graph.add(edge("app.api.Items.list_items", "session.execute", "app/api.py", 3));
  graph.add(edge("app.api.list_items", "requests.get", "app/api.py", 9));
  graph.add(edge("app.api.list_items", "session.commit", "app/api.py", 12));
  graph.add(edge("other.list_items", "requests.get", "other.py", 1));
  // An edge index past the end of the edge list, which calls_from must ignore.
  graph.edges_by_caller["ghost"] = {99};
  const CallLookup calls(graph);

  auto callees = [](const EdgeList& edges) {
    Strings out;
    for (const CallEdge* e : edges) out.push_back(e->callee_qualified_name);
    return out;
  };
  CHECK(callees(calls.calls_from("app.api.list_items")) == Strings{"requests.get", "session.commit"});
  // Caller lookup is exact, so a class path that only prefixes a caller finds nothing.
  CHECK(calls.calls_from("app.api.Items").empty());
  CHECK(calls.calls_from("ghost").empty());
  CHECK(calls.calls_to("requests.get").size() == 2);
  // Lookup by bare name matches the last segment of every caller and keeps edge insertion order
  // across callers.
  CHECK(callees(calls.calls_from_name("list_items")) ==
        Strings{"session.execute", "requests.get", "session.commit", "requests.get"});
  CHECK(callees(calls.calls_in_file("other.py")) == Strings{"requests.get"});
}

TEST_CASE("scaling frame: the master switch and the endpoint rules") {
  // Five definitions, of which four are endpoints (the one tagged only `fastapi_route` counts).
  // One is async, and they span two modules.
  const std::vector<LocatedDefinition> defs = {
      endpoint("app.users", "list_users", "router"),
      endpoint("app.users", "create_user", "router", true),
      endpoint("app.items", "list_items", "router"),
      def("app.items", "helper"),
      def("app.items", "untagged", {"fastapi_route"}),
  };
  const CallGraph graph;
  const CallLookup calls(graph);
  FastapiScalingPolicy policy;
  policy.version = "7";

  // doctest reruns the body for each SUBCASE, so every subcase starts from the fresh policy above.
  SUBCASE("a disabled policy counts only the definitions") {
    policy.enabled = false;
    // With the switch off only total_definitions is filled, yet the policy version is still
    // copied.
    const ScalingReport report = evaluate_scaling_rules({policy, defs, calls}).value();
    CHECK(report.policy_version == "7");
    CHECK(report.stats == ScalingStats{.total_definitions = 5});
    CHECK(report.violations.empty());
  }
  SUBCASE("counts, sync handlers and strict-greater thresholds") {
    // Thresholds fire only when strictly exceeded: 3 sync endpoints against a limit of 3 add no
    // project violation. Each sync endpoint still gets its own sync_handler warning.
    policy.endpoints.thresholds.max_sync_endpoints = 3;
    policy.endpoints.thresholds.max_endpoints_per_module = 1;
    policy.endpoints.thresholds.max_endpoints_per_router = 0;
    const ScalingReport report = evaluate_scaling_rules({policy, defs, calls}).value();
    CHECK(report.stats == ScalingStats{.total_definitions = 5, .total_endpoints = 4, .async_endpoints = 1,
                                       .sync_endpoints = 3, .modules_with_endpoints = 2});
    // Sync warnings come first, then module and router thresholds, each group in name order.
    // app.items (list_items, untagged) and app.users each have 2 endpoints, over the limit of 1.
    CHECK(categories(report) == Strings{"sync_handler", "sync_handler", "sync_handler", "threshold_module_endpoints",
                                        "threshold_module_endpoints", "threshold_router_endpoints",
                                        "threshold_router_endpoints"});
    const ScalingViolation& first = report.violations.front();
    CHECK(first.message == "Endpoint 'app.users.list_users' is synchronous; convert to async to improve scalability");
    CHECK(first.file_path == "app.users.py");
    CHECK(first.qualified_name == "app.users.list_users");
    // A per-endpoint warning is Medium and carries the file path, while module violations carry
    // none.
    CHECK(first.severity == ScalingSeverity::Medium);
    CHECK(report.violations[3].message == "Module 'app.items' defines 2 endpoints (max allowed per module: 1)");
    CHECK_FALSE(report.violations[3].file_path.has_value());
    // Each module's `router` is a router of its own; the untagged endpoint
    // counts for none.
    CHECK(report.violations[5].message == "Router 'app.items.router' exposes 1 endpoints (max allowed per router: 0)");
    CHECK(report.violations[6].message == "Router 'app.users.router' exposes 2 endpoints (max allowed per router: 0)");
  }
  SUBCASE("one sync endpoint over the limit, no sync warnings, switched-off endpoint rules") {
    policy.endpoints.warn_on_sync_handlers = false;
    policy.endpoints.thresholds.max_sync_endpoints = 2;
    ScalingReport report = evaluate_scaling_rules({policy, defs, calls}).value();
    REQUIRE(report.violations.size() == 1);
    // The project-wide sync count becomes a single High violation; the default module and router
    // thresholds are not exceeded here.
    CHECK(report.violations[0].message == "Project has 3 synchronous endpoints (max allowed: 2)");
    CHECK(report.violations[0].severity == ScalingSeverity::High);
    policy.endpoints.enabled = false;
    report = evaluate_scaling_rules({policy, defs, calls}).value();
    // Switching off the endpoint rules also drops every endpoint statistic.
    CHECK(report.stats == ScalingStats{.total_definitions = 5});
  }
}
