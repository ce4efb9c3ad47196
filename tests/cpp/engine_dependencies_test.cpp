/*
 * Tests how FastAPI dependency names are normalised and resolved to artifacts, and the chains and
 * authentication tags built from them. Resolution goes through DependencyIndex, which prefers an
 * exact qualified name, then a byte suffix match, then the candidate whose module shares the most
 * leading segments with the requesting module. Ties go to the smaller qualified name, then the
 * earlier artifact. Chains come from collect_dependency_chain walking depth-first, or from
 * fill_dependency_chains over all artifacts. resolve_dependencies_and_auth also appends auth tags
 * to endpoints.
 */
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "atlas/analysis/fastapi_dependencies.hpp"
#include "atlas/dependency_chains.hpp"

using namespace kolma::atlas;

namespace {

// The qualified name is simply module plus name; cases that need a class segment overwrite it
// afterwards.
Artifact art(std::string module, std::string name, std::vector<std::string> deps = {},
             ArtifactKind kind = ArtifactKind::Function) {
  Artifact a;
  a.symbol_name = name;
  a.module_path = module;
  a.qualified_name = module + "." + name;
  a.kind = kind;
  a.direct_dependencies = std::move(deps);
  return a;
}

// One walk is shared across all of the start's direct dependencies, so a name recorded under an
// earlier dependency is not recorded again under a later one. Each dependency starts at depth 0.
std::vector<std::string> chain_of(const std::vector<Artifact>& arts, const Artifact& start) {
  DependencyIndex index = DependencyIndex::build(arts);
  DependencyChainWalk walk;
  walk.requesting_module = start.module_path;
  for (const auto& d : start.direct_dependencies) collect_dependency_chain(index, d, 0, walk);
  return walk.chain;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST_CASE("engine dependencies: normalizing printed name expressions") {
  // Only an exact "Name(id=" prefix with a matching closing quote yields the inner name.
  // Unterminated, lower-case or dotted inputs pass through unchanged, and an empty id yields the
  // empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"get_db", "get_db"},
      {"Name(id='", "Name(id='"},
      {"Name(id='get_user', ctx=Load())", "get_user"},
      {"Name(id=\"get_user\", ctx=Load())", "get_user"},
      {"Name(id='unterminated", "Name(id='unterminated"},
      {"Name(id='')", ""},
      {"name(id='x')", "name(id='x')"},
      {"deps.get_db", "deps.get_db"},
  };
  for (auto [in, out] : cases) {
    CAPTURE(in);
    CHECK(normalize_dependency_name(in) == out);
  }
}

TEST_CASE("engine dependencies: common module prefix length") {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
  };
  // The count is of equal dot-separated segments and must not depend on argument order: "a.b.c"
  // against "a.b.d" gives 2. Empty segments count too, so "" against "" gives 1 and "a..b" against
  // "a..c" gives 2.
  const Case cases[] = {{"a.b.c", "a.b.d", 2}, {"a.b", "a.b", 2}, {"a", "a.b", 1}, {"x", "y", 0},
                        {"", "", 1},           {"", ".a", 1},     {"", "a", 0},    {"a..b", "a..c", 2}};
  for (const Case& c : cases) {
    CAPTURE(c.a);
    CAPTURE(c.b);
    CHECK(common_module_prefix_len(c.a, c.b) == c.n);
    CHECK(common_module_prefix_len(c.b, c.a) == c.n);
  }
}

TEST_CASE("engine dependencies: resolution by exact name, suffix and module proximity") {
  // The trailing comments give each artifact's index, which resolve returns.
  std::vector<Artifact> arts = {
      art("core.deps", "get_db"),              // 0
      art("app.api.deps", "get_db"),           // 1
      art("app.api.routes.users", "get_db"),   // 2
      art("app.xdeps", "get_db"),              // 3
      art("m", "twin"),                        // 4
      art("m", "twin"),                        // 5: same qualified name, later
      art("a.z", "tie"),                       // 6
      art("a.y", "tie"),                       // 7
  };
  DependencyIndex index = DependencyIndex::build(arts);

  SUBCASE("plain name: nearest module wins") {
    // app.api.routes.items shares three segments with index 2 but only two with index 1, so 2
    // wins.
    CHECK(index.resolve("app.api.routes.items", "get_db") == 2u);
    CHECK(index.resolve("core.x", "get_db") == 0u);
    // "zzz" shares no segment with any candidate, so the smallest qualified name,
    // "app.api.deps.get_db", decides after the printed form is normalised.
    CHECK(index.resolve("zzz", "Name(id='get_db', ctx=Load())") == 1u);  // smallest qualified name
    CHECK_FALSE(index.resolve("app", "missing").has_value());
  }
  SUBCASE("dotted name: exact qualified name first, then byte suffix") {
    CHECK(index.resolve("app.api.routes.items", "core.deps.get_db") == 0u);
    // From "core", core.deps shares one segment and app.api.deps none, so index 0 wins among the
    // suffix matches.
    CHECK(index.resolve("core", "deps.get_db") == 0u);           // core.deps and app.api.deps qualify
    CHECK(index.resolve("app.api.x", "deps.get_db") == 1u);      // app.xdeps.get_db also ends with it
    CHECK(index.resolve("app.xdeps", "deps.get_db") == 3u);      // no segment boundary required
    CHECK_FALSE(index.resolve("app", "other.get_db").has_value());
    // A trailing dot leaves a suffix that no qualified name ends with.
    CHECK_FALSE(index.resolve("app", "get_db.").has_value());
  }
  SUBCASE("ties: smaller qualified name, then the earlier artifact") {
    // Both candidates share one segment with nothing, so "a.y.tie" sorts before "a.z.tie" and
    // index 7 wins.
    CHECK(index.resolve("q", "tie") == 7u);
    CHECK(index.resolve("q", "twin") == 4u);
    // An exact match bypasses the tie rule, and because the exact map keeps the last artifact with
    // that name, index 5 wins here where the plain name gave 4.
    CHECK(index.resolve("q", "m.twin") == 5u);  // the exact map keeps the last
  }
}

TEST_CASE("engine dependencies: chains follow dependencies transitively") {
  SUBCASE("cycle records each name once") {
    std::vector<Artifact> arts = {art("m", "a", {"b"}), art("m", "b", {"a"})};
    // Walking from a's dependency b leads back to a, which is recorded once, and the walk then
    // stops.
    CHECK(chain_of(arts, arts[0]) == Strings{"b", "a"});
  }
  SUBCASE("unresolved names are recorded; printed names are normalized") {
    std::vector<Artifact> arts = {art("m", "ep", {"Name(id='get_user', ctx=Load())", "HTTPBearer()"}),
                                  art("m", "get_user", {"get_db", "get_db"}), art("m", "get_db")};
    // The resolved subtree of get_user comes before the unresolved "HTTPBearer()", which is kept
    // verbatim; the duplicate get_db is recorded once.
    CHECK(chain_of(arts, arts[0]) == Strings{"get_user", "get_db", "HTTPBearer()"});
  }
  SUBCASE("depth is limited to 25 levels") {
    std::vector<Artifact> arts;
    // Each dN depends on dN+1, so the walk from d0's dependency records d1 at depth 0 up to d25,
    // and then stops.
    for (int i = 0; i < 30; ++i) arts.push_back(art("m", "d" + std::to_string(i), {"d" + std::to_string(i + 1)}));
    Strings chain = chain_of(arts, arts[0]);
    REQUIRE(chain.size() == 25);
    CHECK(chain.front() == "d1");
    CHECK(chain.back() == "d25");
  }
  SUBCASE("a name reached along two paths keeps its first place") {
    std::vector<Artifact> arts = {art("m", "ep", {"a", "b"}), art("m", "a", {"c"}), art("m", "b", {"c", "d"}),
                                  art("m", "c", {"e"}), art("m", "d"), art("m", "e")};
    // c is first reached through a, so it keeps that place and is not recorded again when b is
    // walked.
    CHECK(chain_of(arts, arts[0]) == Strings{"a", "c", "e", "b", "d"});
  }
}

TEST_CASE("engine dependencies: diamond-shaped graphs are walked in linear time") {
  // Layer k has four dependencies, each depending on all four of layer k+1.
  // A walk that expanded shared dependencies again would visit 4^20 paths.
  constexpr int kLayers = 20;
  constexpr int kWidth = 4;
  auto name = [](int layer, int i) { return "n" + std::to_string(layer) + "_" + std::to_string(i); };
  std::vector<Artifact> arts;
  Strings first_layer;
  for (int i = 0; i < kWidth; ++i) first_layer.push_back(name(0, i));
  arts.push_back(art("app.routes", "endpoint", first_layer, ArtifactKind::Endpoint));
  Strings expected;
  for (int layer = 0; layer < kLayers; ++layer) {
    for (int i = 0; i < kWidth; ++i) {
      Strings next;
      if (layer + 1 < kLayers) {
        for (int j = 0; j < kWidth; ++j) next.push_back(name(layer + 1, j));
      }
      arts.push_back(art("app.deps", name(layer, i), next));
    }
  }
  // Depth-first first visits: down the first column, then the siblings of
  // the deepest layer upwards.
  for (int layer = 0; layer < kLayers; ++layer) expected.push_back(name(layer, 0));
  for (int layer = kLayers - 1; layer >= 0; --layer) {
    for (int i = 1; i < kWidth; ++i) expected.push_back(name(layer, i));
  }
  // Fills every artifact's chain in place, not only the endpoint's.
  fill_dependency_chains(arts);
  CHECK(arts[0].dependency_chain == expected);
  // Index 1 is n0_0, whose chain covers layers 1 to 19, four names each: 19 * 4 = 76.
  CHECK(arts[1].dependency_chain.size() == static_cast<size_t>((kLayers - 1) * kWidth));
}

TEST_CASE("engine dependencies: authentication tags of endpoints") {
  auto endpoint = [](std::vector<std::string> deps, std::vector<std::string> security = {}) {
    Artifact a = art("app.routes", "ep", std::move(deps), ArtifactKind::Endpoint);
    a.tags = {"fastapi_route", "http_get"};
    a.security_dependencies = std::move(security);
    return a;
  };
  auto raise_in = [](std::string caller, std::string callee) {
    CallEdge e;
    e.caller_qualified_name = std::move(caller);
    e.callee_qualified_name = std::move(callee);
    return e;
  };

  SUBCASE("security dependency only") {
    std::vector<Artifact> arts = {endpoint({"oauth2_scheme"}, {"oauth2_scheme"})};
    resolve_dependencies_and_auth(arts, {});
    // A security dependency adds auth_enforced and auth_security after the existing tags.
    CHECK(arts[0].tags == Strings{"fastapi_route", "http_get", "auth_enforced", "auth_security"});
  }
  SUBCASE("dependency raising HTTPException, in its spellings") {
    // The callee counts when it is exactly HTTPException or ends in ".HTTPException"; a longer
    // name, or the word as part of a name, does not count.
    const std::pair<const char*, bool> callees[] = {{"HTTPException", true},
                                                    {"fastapi.HTTPException", true},
                                                    {"errors.HTTPException", true},
                                                    {"HTTPExceptionHandler", false},
                                                    {"MyHTTPException", false}};
    for (auto [callee, enforces] : callees) {
      CAPTURE(callee);
      std::vector<Artifact> arts = {endpoint({"Name(id='get_current_user', ctx=Load())"}),
                                    art("app.deps", "get_current_user", {"get_db"}), art("app.deps", "get_db")};
      // The edge's caller is the qualified name the endpoint's normalised dependency resolves to,
      // which is how the raise is tied to the endpoint.
      resolve_dependencies_and_auth(arts, {raise_in("app.deps.get_current_user", callee)});
      Strings expected = {"fastapi_route", "http_get"};
      if (enforces) {
        expected.insert(expected.end(),
                        {"auth_enforced", "auth_http_exception", "auth_enforced_by:get_current_user"});
      }
      CHECK(arts[0].tags == expected);
      CHECK(arts[0].dependency_chain == Strings{"get_current_user", "get_db"});
      // Only endpoints are tagged, even when they have dependencies.
      CHECK(arts[1].tags.empty());
      CHECK(arts[1].dependency_chain == Strings{"get_db"});
    }
  }
  SUBCASE("both kinds, without repeating a present tag") {
    Artifact ep = endpoint({"get_user", "oauth"}, {"oauth"});
    ep.tags.push_back("auth_enforced");
    std::vector<Artifact> arts = {ep, art("app.deps", "get_user")};
    resolve_dependencies_and_auth(arts, {raise_in("app.deps.get_user", "HTTPException")});
    // auth_enforced was already present and is not added again. auth_security comes before the
    // HTTPException tags, and the enforced_by tag uses the dependency name as the endpoint wrote
    // it.
    CHECK(arts[0].tags == Strings{"fastapi_route", "http_get", "auth_enforced", "auth_security",
                                  "auth_http_exception", "auth_enforced_by:get_user"});
  }
  SUBCASE("a method raising HTTPException is found under its class-qualified name") {
    Artifact check = art("app.svc", "check");
    check.qualified_name = "app.svc.Auth.check";
    std::vector<Artifact> arts = {endpoint({"Auth.check"}), check};
    // "Auth.check" suffix-matches the class-qualified "app.svc.Auth.check", so the edge recorded
    // under that name is found.
    resolve_dependencies_and_auth(arts, {raise_in("app.svc.Auth.check", "HTTPException")});
    CHECK(arts[0].tags == Strings{"fastapi_route", "http_get", "auth_enforced", "auth_http_exception",
                                  "auth_enforced_by:Auth.check"});
  }
  SUBCASE("no enforcing dependency leaves the endpoint alone") {
    std::vector<Artifact> arts = {endpoint({"get_db", "unknown_lib_call"}), art("app.deps", "get_db")};
    // The raise is in a function the endpoint does not depend on, and unresolved
    // "unknown_lib_call" carries no edge, so no tag is added.
    resolve_dependencies_and_auth(arts, {raise_in("app.deps.other", "HTTPException")});
    CHECK(arts[0].tags == Strings{"fastapi_route", "http_get"});
  }
}
