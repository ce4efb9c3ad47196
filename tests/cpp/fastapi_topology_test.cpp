/*
 * Checks how build_router_topology groups route handlers into routers and infers which router
 * mounts which. The handlers are built by `route` from methods, an optional router variable and an
 * optional prefix. Results are read by router name through `by_name`. The last case sets a pending
 * Python interrupt before each stage and expects every stage to stop with Interrupted.
 */
#include <doctest/doctest.h>

#include <Python.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "atlas/analysis/fastapi/router_names.hpp"
#include "atlas/analysis/fastapi/router_prefix_index.hpp"
#include "atlas/analysis/fastapi/router_topology.hpp"
#include "core/host_interrupt.hpp"
#include "gil.hpp"

using namespace kolma::atlas;

namespace {

using Strings = std::vector<std::string>;

// A route handler of `module` declared on `variable` (none: no router tag).
LocatedDefinition route(std::string module, std::string name, std::optional<std::string> variable,
                        std::optional<std::string> prefix = std::nullopt, Strings methods = {"get"}) {
  LocatedDefinition d;
  d.module_path = module;
  d.file_path = module + ".py";
  d.definition.name = std::move(name);
  // One `http_<method>` tag per listed method, with repeats kept for the topology to remove.
  for (const std::string& m : methods) d.definition.tags.push_back("http_" + m);
  d.definition.tags.push_back("fastapi_route");
  // With no variable there is no `router_` tag, which sends the handler to the `unscoped` router.
  if (variable) d.definition.tags.push_back("router_" + *variable);
  d.definition.roles = {FastapiRole::Route};
  d.definition.router_prefix = std::move(prefix);
  return d;
}

// Stops the test at once when the build fails, so callers read the report directly.
RouterTopologyReport topology(const std::vector<LocatedDefinition>& definitions) {
  auto report = build_router_topology(definitions);
  REQUIRE(report.has_value());
  return std::move(*report);
}

// Keeps only success or the error of a Result, so every stage below returns the same Status type.
template <class T>
Status status_of(const Result<T>& result) {
  if (result) return {};
  return fail(result.error());
}

std::map<std::string, RouterInfo> by_name(const RouterTopologyReport& report) {
  std::map<std::string, RouterInfo> out;
  for (const RouterInfo& r : report.routers) out.emplace(r.name, r);
  return out;
}

Strings endpoint_names(const std::vector<TopologyEndpoint>& endpoints) {
  Strings out;
  for (const auto& e : endpoints) out.push_back(e.qualified_name);
  return out;
}

}  // namespace

TEST_CASE("router topology: routers, modules, endpoints and app routes") {
  LocatedDefinition helper = route("main", "helper", "app");
  helper.definition.roles.clear();
  // With no Route role this is not a route despite its `router_app` tag.
  helper.definition.tags = {"fastapi_middleware", "router_app"};  // not a route: makes no router
  LocatedDefinition repeated_methods = route("main", "b_post", "app", std::nullopt, {"post", "get", "get"});
  const auto report = topology({
      route("main", "z_root", "app"),
      repeated_methods,
      helper,
      route("pkg.loose", "orphan", std::nullopt),
      route("pkg.api", "second", "api", "/r"),
      route("pkg.api2", "first", "api"),
  });
  const auto routers = by_name(report);
  // The routers are app, pkg.api.api, pkg.api2.api and unscoped, the last holding the handler
  // without a router tag.
  REQUIRE(routers.size() == 4);

  const RouterInfo& app = routers.at("app");
  CHECK(app.is_app);
  CHECK(app.modules == Strings{"main"});
  // Endpoints are sorted by qualified name, and methods are deduplicated and sorted: post, get,
  // get becomes get, post.
  CHECK(endpoint_names(app.endpoints) == Strings{"main.b_post", "main.z_root"});
  CHECK(app.endpoints[0].http_methods == Strings{"get", "post"});
  CHECK(endpoint_names(report.direct_app_routes) == Strings{"main.b_post", "main.z_root"});
  // Neither has a prefix that names a parent, so the application mounts both.
  CHECK(app.includes == Strings{"pkg.api.api", "pkg.api2.api", "unscoped"});

  // One variable per module is one router per module.
  CHECK(routers.contains("pkg.api.api"));
  // The variable `api` appears in two modules, so neither router keeps the bare name.
  CHECK_FALSE(routers.contains("api"));
  CHECK(routers.at("unscoped").modules == Strings{"pkg.loose"});
  CHECK_FALSE(routers.at("unscoped").is_app);
}

TEST_CASE("router topology: a variable used by several modules names one router per module") {
  const auto report = topology({
      route("app.users", "list_users", "router", "/users"),
      route("app.items", "list_items", "router", "/items"),
      route("app.items", "get_item", "router", "/items"),
      route("app.admin", "stats", "admin", "/admin"),
  });
  Strings names;
  for (const auto& r : report.routers) names.push_back(r.name);
  // `admin`, used in one module, keeps its bare name, while `router`, used in two, is qualified by
  // module.
  CHECK(names == Strings{"admin", "app.items.router", "app.users.router"});
  const auto routers = by_name(report);
  CHECK(routers.at("app.items.router").modules == Strings{"app.items"});
  CHECK(endpoint_names(routers.at("app.items.router").endpoints) ==
        Strings{"app.items.get_item", "app.items.list_items"});
  CHECK(routers.at("app.users.router").prefix == "/users");
}

TEST_CASE("router topology: prefixes infer mounting without self or mutual inclusion") {
  // users (/api/public/users) is mounted by public, the longest whole-piece prefix. No router
  // holds /api, so an `api` router with that prefix and no endpoints is made to mount public.
  SUBCASE("nearest prefix wins, a missing parent is inferred from the first piece") {
    const auto routers = by_name(topology({
        route("m.users", "u", "users", "/api/public/users"),
        route("m.public", "p", "public", "/api/public"),
    }));
    CHECK(routers.at("public").includes == Strings{"users"});
    REQUIRE(routers.contains("api"));
    CHECK(routers.at("api").prefix == "/api");
    CHECK(routers.at("api").includes == Strings{"public"});
    CHECK(routers.at("api").endpoints.empty());
  }
  // /api/r10 is not under /api/r1. /api/r1/ is, and being longer it is the nearest parent of
  // /api/r1/deep.
  SUBCASE("a prefix leads another only by whole path pieces") {
    const auto routers = by_name(topology({
        route("m.r1", "a", "r1", "/api/r1"),
        route("m.r10", "b", "r10", "/api/r10"),
        route("m.deep", "c", "deep", "/api/r1/deep"),
        route("m.slash", "d", "slash", "/api/r1/"),
    }));
    CHECK(routers.at("r1").includes == Strings{"slash"});
    CHECK(routers.at("slash").includes == Strings{"deep"});
    CHECK(routers.at("api").includes == Strings{"r1", "r10"});
  }
  SUBCASE("the first router of a shared prefix mounts the others") {
    // With equal prefixes the router first by name, a, mounts b and c, which do not mount it back.
    const auto routers = by_name(topology({
        route("m.c", "c", "c", "/items"),
        route("m.a", "a", "a", "/items"),
        route("m.b", "b", "b", "/items"),
    }));
    CHECK(routers.at("a").includes == Strings{"b", "c"});
    CHECK(routers.at("b").includes.empty());
    CHECK(routers.at("c").includes.empty());
  }
  SUBCASE("a router whose first prefix piece is its own name falls back to the application") {
    // The inferred parent of /api/admin would be `api`, the router itself, so the application
    // router mounts it instead.
    const auto routers = by_name(topology({
        route("m.api", "x", "api", "/api/admin"),
        route("main", "root", "app"),
    }));
    CHECK(routers.at("api").includes.empty());
    CHECK(routers.at("app").includes == Strings{"api"});
  }
  SUBCASE("a child that already mounts its inferred parent is not mounted back") {
    // x (/api/v1) mounts api (/api/v1/deep); api, named by x's first piece, is not made to mount x
    // as well.
    const auto routers = by_name(topology({
        route("m.api", "x", "api", "/api/v1/deep"),
        route("m.x", "y", "x", "/api/v1"),
    }));
    CHECK(routers.at("x").includes == Strings{"api"});
    CHECK(routers.at("api").includes.empty());
  }
  SUBCASE("a single-piece prefix without a candidate parent is mounted by nobody without an app") {
    // The inferred parent would be the router itself and there is no application router, so
    // nothing mounts users and nothing is added.
    const auto routers = by_name(topology({route("m.users", "u", "users", "/users")}));
    CHECK(routers.size() == 1);
    CHECK(routers.at("users").includes.empty());
  }
}

TEST_CASE("router topology: a router's prefix is the first one its handlers give") {
  // `one` gives no prefix and is skipped, and `two` gives /a before `three` gives /b.
  const auto routers = by_name(topology({
      route("m", "one", "r"),
      route("m", "two", "r", "/a"),
      route("m", "three", "r", "/b"),
  }));
  CHECK(routers.at("r").prefix == "/a");
  CHECK(topology({}).routers.empty());
}

TEST_CASE("router topology: a pending Ctrl-C ends each stage") {
  kolma_test::Gil gil;
  const LocatedDefinition handler = route("m", "handler", "r", "/api/v1/items");
  RouterPrefixIndex index;

  struct Stage {
    const char* name;
    std::function<Status(InterruptCheck&)> run;
  };
  const Stage stages[] = {
      {"topology", [&](InterruptCheck&) { return status_of(build_router_topology({handler})); }},
      {"router names", [&](InterruptCheck& c) { return status_of(router_names({{"m", "r"}}, c)); }},
      {"prefix added", [&](InterruptCheck& c) { return index.add("/api/v1", "r", c); }},
      {"prefix matched", [&](InterruptCheck& c) { return status_of(index.match("/api/v1/items", c)); }},
  };
  for (const Stage& stage : stages) {
    CAPTURE(stage.name);
    InterruptCheck check{"in a test"};
    PyErr_SetInterrupt();  // as the host's SIGINT handler does
    const Status done = stage.run(check);
    REQUIRE_FALSE(done.has_value());
    CHECK(done.error().is<AtlasError::Interrupted>());
    // restore must succeed and leave KeyboardInterrupt as the pending Python error. PyErr_Clear
    // then removes it so the next stage starts with no error set.
    REQUIRE(kolma::core::host_interrupt::restore());
    CHECK(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
    PyErr_Clear();
  }
}
