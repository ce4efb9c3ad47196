// Capsule assembly over an index held in memory.
#include <doctest/doctest.h>

#include <memory>
#include <string>
#include <vector>

#include "analysis_fixture.hpp"
#include "atlas/analysis/fastapi/capsule_builder.hpp"

using namespace kolma::atlas;
using kolma::atlas::testing::art;

namespace {

using Strings = std::vector<std::string>;

// Endpoint artifact with an HTTP method and route path; the method is given in lower case and
// appears upper-cased in capsule ids.
Artifact route(std::string_view qualified, std::string method, std::string path, uint32_t line = 1) {
  Artifact a = art(qualified, ArtifactKind::Endpoint, line);
  a.http_method = std::move(method);
  a.route_path = std::move(path);
  return a;
}

// Index held in memory, with optional callee lists keyed by caller qualified name.
std::unique_ptr<IndexTables> tables(std::vector<Artifact> arts, CalleeLists callees = {}) {
  return std::make_unique<IndexTables>(std::move(arts), std::move(callees));
}

// Asserts the build failed with a non-recoverable Unavailable error and returns its message for
// comparison.
std::string failure(const IndexTables& t, const TruthCapsuleRequest& r) {
  auto capsule = build_truth_capsule(t, r);
  REQUIRE_FALSE(capsule.has_value());
  const auto* u = capsule.error().get_if<AtlasError::Unavailable>();
  REQUIRE(u != nullptr);
  CHECK_FALSE(u->recoverable);
  return u->message;
}

// FAIL ends the test case, so the dereference is reached only on success.
TruthCapsule built(const IndexTables& t, const TruthCapsuleRequest& r) {
  auto capsule = build_truth_capsule(t, r);
  if (!capsule) FAIL(capsule.error().message());
  return *capsule;
}

TruthCapsuleRequest by_handler(std::string name) {
  TruthCapsuleRequest r;
  r.handler_qualified_name = std::move(name);
  return r;
}

// "?" stands for an item whose span has no symbol.
Strings symbols(const std::vector<CapsuleItem>& group) {
  Strings out;
  for (const CapsuleItem& item : group) out.push_back(item.span.symbol.value_or("?"));
  return out;
}

std::vector<float> scores(const std::vector<CapsuleItem>& group) {
  std::vector<float> out;
  for (const CapsuleItem& item : group) out.push_back(item.score);
  return out;
}

// Each edge as "kind detail", for example "dependency_edge missing".
Strings edges(const TruthCapsule& c) {
  Strings out;
  for (const UnresolvedEdge& e : c.unresolved) out.push_back(e.kind + " " + e.detail);
  return out;
}

}  // namespace

TEST_CASE("capsule: requests that name no endpoint fail with their own message") {
  const auto t = tables({art("app.util:helper"), route("app.api:list_items", "get", "/items")});
  TruthCapsuleRequest wrong_mode = by_handler("app.api.list_items");
  // The mode check is case-sensitive, so upper-case "STATIC" is rejected.
  wrong_mode.mode = "STATIC";
  CHECK(failure(*t, wrong_mode) == "Unsupported Truth Capsule mode 'STATIC'; only 'static' is implemented");
  // An index with no endpoints fails with this message before the handler name is looked at.
  CHECK(failure(*tables({art("app.util:helper")}), by_handler("x")) ==
        "No FastAPI endpoint artifacts found in Atlas index");
  // A name that resolves only to a plain function does not count as an endpoint.
  CHECK(failure(*t, by_handler("app.util.helper")) ==
        "Handler qualified name 'app.util.helper' did not resolve to a FastAPI endpoint");
  // An empty handler name still counts as given, so the method and path are ignored.
  TruthCapsuleRequest empty_name = by_handler("");
  empty_name.method = "GET";
  empty_name.path = "/items";
  CHECK(failure(*t, empty_name) == "Handler qualified name '' did not resolve to a FastAPI endpoint");
  // A method without a path is not enough to pick an endpoint.
  TruthCapsuleRequest only_method;
  only_method.method = "GET";
  CHECK(failure(*t, only_method) ==
        "Truth Capsule request must provide either handler_qualified_name or (method, path)");
}

TEST_CASE("capsule: a bare handler, its record and identity") {
  Artifact e = route("app.api:list_items", "get", "/", 4);
  e.router_prefix = "/items";
  e.hash = "abc";
  Artifact no_method = art("app.api:raw", ArtifactKind::Endpoint, 9);
  const auto t = tables({e, no_method});
  TruthCapsuleRequest r;
  r.method = "GET";
  r.path = "/items";
  const TruthCapsule c = built(*t, r);
  // The id has the form prefix:METHOD:path:qualified name. The template is the router prefix
  // "/items" joined with the route "/", which gives "/items/". The request for "/items" still
  // finds this endpoint.
  CHECK(c.capsule_id == "fastapi_capsule:GET:/items/:app.api.list_items");
  CHECK(c.resolved_by == "method_path");
  CHECK(c.endpoint.method == "GET");
  CHECK(c.endpoint.path_template == "/items/");
  CHECK_FALSE(c.is_partial);
  REQUIRE(c.groups.handler.size() == 1);
  const CapsuleSpan& s = c.groups.handler[0].span;
  CHECK((s.file_path == "app/api.py" && s.start_line == 4 && s.end_line == 5 && s.kind == "handler"));
  CHECK((s.hash == "abc" && !s.snippet));
  CHECK(c.groups.handler[0].evidence == Strings{"ast:def"});
  CHECK(c.groups.handler[0].score == 1.0f);
  for (const auto* g : {&c.groups.route_wiring, &c.groups.dependencies, &c.groups.middleware, &c.groups.exceptions,
                        &c.groups.schemas, &c.groups.call_slice, &c.groups.tests}) {
    CHECK(g->empty());
  }

  const TruthCapsule bare = built(*t, by_handler("app.api.raw"));
  // With no method or path, both id fields stay empty between the colons.
  CHECK(bare.capsule_id == "fastapi_capsule:::app.api.raw");
  CHECK_FALSE(bare.endpoint.method);
  CHECK_FALSE(bare.endpoint.path_template);
}

TEST_CASE("capsule: dependencies by chain position, resolved the strict way") {
  Artifact e = route("app.api.users:read", "get", "/users");
  e.dependency_chain = {"get_db",       "Name(id='get_db', ctx=Load())", "Name(id='missing', ctx=Load())",
                        "deps.get_user", "auth.get_user", "d6", "d7", "d8", "d9", "d10"};
  std::vector<Artifact> arts = {e, art("app.api.deps:get_db"), art("app.db:get_db"), art("app.api.deps:get_user"),
                                art("app.core:get_user")};
  for (int i = 6; i <= 10; ++i) arts.push_back(art("app.more:d" + std::to_string(i)));
  const auto t = tables(arts);

  // "get_db" picks app.api.deps over app.db by sharing more module pieces with app.api.users. The
  // Name(...) wrapper is unwrapped to the same artifact and dropped.
  const TruthCapsule c = built(*t, by_handler("app.api.users.read"));
  // Entry 2 resolves to the same artifact as entry 1 and is dropped; entries 9 and 10 are past the depth.
  CHECK(symbols(c.groups.dependencies) ==
        Strings{"app.api.deps.get_db", "app.api.deps.get_user", "app.more.d6", "app.more.d7", "app.more.d8"});
  // Score is 0.9 divided by the 1-based chain position. For example, deps.get_user at position 4
  // gives 0.9/4, and d8 at position 8 gives 0.9/8.
  CHECK(scores(c.groups.dependencies) == std::vector<float>{0.9f, 0.9f / 4, 0.9f / 6, 0.9f / 7, 0.9f / 8});
  // auth.get_user is not resolved, because dependency resolution does not fall back to every
  // get_user.
  CHECK(edges(c) == Strings{"dependency_edge missing", "dependency_edge auth.get_user"});
  // Any unresolved edge marks the capsule partial.
  CHECK(c.is_partial);

  TruthCapsuleRequest strict = by_handler("app.api.users.read");
  strict.strict = true;
  // Strict mode counts the unresolved structural edges, here 2, and fails instead of returning a
  // partial capsule.
  CHECK(failure(*t, strict) ==
        "Truth Capsule strict mode failed: 2 unresolved structural edges (dependencies/schemas/router). Use "
        "strict=false for a partial capsule.");
  TruthCapsuleRequest none = by_handler("app.api.users.read");
  // Depth 0 skips the chain entirely, so no dependency edges are recorded either.
  none.max_dependency_depth = 0;
  const TruthCapsule skipped = built(*t, none);
  CHECK(skipped.groups.dependencies.empty());
  CHECK(skipped.unresolved.empty());
}

TEST_CASE("capsule: schemas resolve among models only, each name once") {
  Artifact e = route("app.api:create", "post", "/");
  e.request_models = {"ItemIn", "models.ItemOut"};
  e.response_models = {"ItemIn", "app.models.ItemOut", "Plain"};
  const auto with_models = tables({e, art("app.models:ItemIn", ArtifactKind::Model),
                                   art("app.models:ItemOut", ArtifactKind::Model), art("app.models:Plain", ArtifactKind::Class)});
  const TruthCapsule c = built(*with_models, by_handler("app.api.create"));
  // Repeated texts are dropped before scoring. The distinct names are ItemIn, models.ItemOut,
  // app.models.ItemOut and Plain. The dotted form models.ItemOut stays unresolved, while the full
  // name resolves. Plain is a Class, not a Model.
  CHECK(symbols(c.groups.schemas) == Strings{"app.models.ItemIn", "app.models.ItemOut"});
  // Score is 0.8 over the position among distinct names, so app.models.ItemOut in third place gets
  // 0.8/3.
  CHECK(scores(c.groups.schemas) == std::vector<float>{0.8f, 0.8f / 3});
  CHECK(edges(c) == Strings{"schema_edge models.ItemOut", "schema_edge Plain"});

  const auto no_models = tables({e});
  // Without model artifacts every distinct name is an edge, and ItemIn is listed only once.
  CHECK(edges(built(*no_models, by_handler("app.api.create"))) ==
        Strings{"schema_edge ItemIn", "schema_edge models.ItemOut", "schema_edge app.models.ItemOut",
                "schema_edge Plain"});
}

TEST_CASE("capsule: middleware of the whole project, once each") {
  Artifact mw = art("app.main:timing", ArtifactKind::AsyncFunction, 7);
  // The repeated tag adds no second item.
  mw.tags = {"fastapi_middleware", "router_app", "fastapi_middleware"};
  Artifact other = art("admin.main:audit", ArtifactKind::AsyncFunction, 3);
  other.tags = {"fastapi_middleware"};
  const auto t = tables({other, route("app.api:list", "get", "/"), mw});
  const TruthCapsule c = built(*t, by_handler("app.api.list"));
  // Middleware is collected from every module, not just the endpoint's, and each gets the flat
  // score 0.6.
  CHECK(symbols(c.groups.middleware) == Strings{"admin.main.audit", "app.main.timing"});
  CHECK(scores(c.groups.middleware) == std::vector<float>{0.6f, 0.6f});
}

TEST_CASE("capsule: the call slice and the exceptions walk follow resolved calls") {
  const std::vector<Artifact> arts = {
      route("app.api:create", "post", "/"),
      art("app.services:OrderService", ArtifactKind::Class),
      art("app.services:OrderService.place", ArtifactKind::Method),
      art("app.services:OrderService.save", ArtifactKind::Method),
      art("app.repo:OrderRepo.save", ArtifactKind::Method),
      art("app.repo:OrderRepo.commit", ArtifactKind::Method),
      art("app.errors:on_exception_handler"),
  };
  // Includes a self-call on app.api.create, an unknown "log" everywhere, and a handler name that
  // differs only in case.
  CalleeLists callees = {
      {"app.api.create", {"service.place", "app.api.create", "log"}},
      {"app.services.OrderService.place", {"self.save", "log", "App.On_Exception_Handler", "on_exception_handler"}},
      {"app.services.OrderService.save", {"self.repo.commit", "log"}},
      {"app.repo.OrderRepo.commit", {"log"}},
      {"app.errors.on_exception_handler", {"log"}},
  };
  const auto t = tables(arts, callees);

  // service.place resolves by its last piece. The self-call adds no node.
  const TruthCapsule c = built(*t, by_handler("app.api.create"));
  // self.save is the caller's own class member, not the nearer-by-name OrderRepo.save.
  CHECK(symbols(c.groups.call_slice) ==
        Strings{"app.services.OrderService.place", "app.services.OrderService.save", "app.errors.on_exception_handler",
                "app.repo.OrderRepo.commit"});
  // Score is 0.75 divided by call depth: place at depth 1 gets 0.75, save and the handler at depth
  // 2 get 0.375, and commit at depth 3 gets 0.25.
  CHECK(scores(c.groups.call_slice) == std::vector<float>{0.75f, 0.375f, 0.375f, 0.25f});
  CHECK(symbols(c.groups.exceptions) == Strings{"app.errors.on_exception_handler"});
  // The handler reached by the walk also appears as an exception item, scored 0.35.
  CHECK(scores(c.groups.exceptions) == std::vector<float>{0.35f});
  // The unresolved handler-like name is an exception edge once; "log" is a call edge at every node that calls it.
  CHECK(edges(c) == Strings{"exception_edge App.On_Exception_Handler", "call_edge log", "call_edge log",
                            "call_edge App.On_Exception_Handler", "call_edge log", "call_edge log", "call_edge log"});

  TruthCapsuleRequest shallow = by_handler("app.api.create");
  // At depth 1 the handler, which is reached at depth 2, is never visited, so exceptions stay
  // empty.
  shallow.max_call_depth = 1;
  const TruthCapsule one_level = built(*t, shallow);
  CHECK(symbols(one_level.groups.call_slice) == Strings{"app.services.OrderService.place"});
  CHECK(one_level.groups.exceptions.empty());

  TruthCapsuleRequest one_node = by_handler("app.api.create");
  // The node cap stops the walk after the first callee found.
  one_node.max_call_nodes = 1;
  CHECK(symbols(built(*t, one_node).groups.call_slice) == Strings{"app.services.OrderService.place"});

  TruthCapsuleRequest no_walks = by_handler("app.api.create");
  // A cap of 0 disables both walks and records none of their edges.
  no_walks.max_call_nodes = 0;
  const TruthCapsule none = built(*t, no_walks);
  CHECK((none.groups.call_slice.empty() && none.groups.exceptions.empty() && none.unresolved.empty()));

  // Unresolved call edges never fail a strict capsule.
  TruthCapsuleRequest strict = by_handler("app.api.create");
  strict.strict = true;
  // Call edges are not structural, so strict mode still returns the partial capsule.
  CHECK(built(*t, strict).is_partial);
}
