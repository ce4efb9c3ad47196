// Choosing an endpoint by method and path.
#include <Python.h>
#include <doctest/doctest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "atlas/analysis/fastapi/route_selection.hpp"
#include "core/host_interrupt.hpp"
#include "gil.hpp"

using namespace kolma::atlas;

namespace {

// Builds an Endpoint artifact whose qualified name is "file:line", for example "app/a.py:9", so a
// check can tell which endpoint was chosen. The method, path and prefix are optional so that
// missing fields can be tested.
Artifact endpoint(std::string file, uint32_t line, std::optional<std::string> method, std::optional<std::string> path,
                  std::optional<std::string> prefix = std::nullopt) {
  Artifact a;
  a.kind = ArtifactKind::Endpoint;
  a.file_path = file;
  a.line_start = line;
  a.qualified_name = file + ":" + std::to_string(line);
  a.http_method = std::move(method);
  a.route_path = std::move(path);
  a.router_prefix = std::move(prefix);
  return a;
}

// The chosen endpoint's qualified name, or the failure's message.
std::string choose(const std::vector<Artifact>& arts, std::string method, std::string path, bool strict = false) {
  // The pointers point into `arts`, which the caller keeps alive for the whole call.
  std::vector<const Artifact*> endpoints;
  for (const Artifact& a : arts) endpoints.push_back(&a);
  auto chosen = select_route(endpoints, method, path, strict);
  // The failures expected here are all Unavailable, and their message is what the checks compare.
  if (!chosen) return chosen.error().get_if<AtlasError::Unavailable>()->message;
  return (*chosen)->qualified_name;
}

struct MatchCase {
  std::string route;
  std::string request;
  bool matches;
};

// Checks only whether a template matches; the score is not examined.
void check_matches(std::initializer_list<MatchCase> cases) {
  for (const MatchCase& c : cases) {
    CAPTURE(c.route);
    CAPTURE(c.request);
    CHECK(template_matches(c.route, c.request) == c.matches);
  }
}

}  // namespace

// The table bears out some relations directly. A typed int parameter scores 5 above a plain one
// (60 against 55). A request spelled like the template itself scores 100 above the same template
// filled in (155 against 55). A path parameter that takes the rest of the request scores only 10.
TEST_CASE("route selection: scores of matching templates") {
  struct Case {
    std::string request;
    std::string route;
    int32_t score;
  };
  const Case cases[] = {
      {"/health", "/health", 160},       {"/users/{id}", "/users/{id}", 155}, {"/users/42", "/users/{id}", 55},
      {"/users/42", "/users/{id:int}", 60}, {"/", "/", 150},                 {"", "/", 150},
      {"//", "/", 150},                  {"/users//42", "/users/{id}", 55},   {"/users//42", "/users/42", 70},
      {"/users/{:x}", "/users/{:x}", 170},   {"/files/a/b", "/files/{p:path}", 10},
  };
  // Each pair is checked to match before its score is compared, since the score is only asked of
  // matching templates.
  for (const Case& c : cases) {
    CAPTURE(c.request);
    CAPTURE(c.route);
    CHECK(template_matches(c.route, c.request));
    CHECK(route_score(c.route, c.request) == c.score);
  }
}

// Literal segments compare case-sensitively. A plain parameter takes exactly one segment. A path
// parameter needs at least one segment and must come last. A braced name with nothing before the
// colon, as in {:x}, matches only its own text.
TEST_CASE("route selection: a template matches only the paths it can serve") {
  check_matches({
      {"/users/me", "/users/42", false},           {"/users", "/items", false},
      {"/users/{id}", "/users/42/orders", false},  {"/{x}", "/a/b", false},
      {"/users/{id}", "/users", false},            {"/files/{p:path}", "/files", false},
      {"/files/{p:path}", "/files/a/b/c", true},   {"/files/{p:int}", "/files/a/b", false},
      {"/{p:path}/x", "/a/b/x", false},            {"/users/{:x}", "/users/y", false},
      {"/Users", "/users", false},                 {"/", "/", true},
  });
}

// An int takes digits only, leading zeros included. A float needs digits on both sides of a single
// dot and has no exponent. A uuid takes 32 hex digits of either case, grouped 8-4-4-4-12, with
// each dash optional on its own. An unknown converter name such as slug, or Int with a capital,
// matches any single segment, as str does.
TEST_CASE("route selection: a typed parameter takes only a segment its converter reads") {
  check_matches({
      {"/int/{param:int}", "/int/42", true},
      {"/int/{param:int}", "/int/007", true},
      {"/int/{param:int}", "/int/abc", false},
      {"/int/{param:int}", "/int/-1", false},
      {"/int/{param:int}", "/int/4.2", false},
      {"/int/{param:int}", "/int/4a", false},
      {"/f/{x:float}", "/f/3", true},
      {"/f/{x:float}", "/f/3.25", true},
      {"/f/{x:float}", "/f/3.", false},
      {"/f/{x:float}", "/f/.5", false},
      {"/f/{x:float}", "/f/1.2.3", false},
      {"/f/{x:float}", "/f/1e5", false},
      {"/f/{x:float}", "/f/nan", false},
      {"/u/{id:uuid}", "/u/123e4567-e89b-12d3-a456-426614174000", true},
      {"/u/{id:uuid}", "/u/123E4567-E89B-12D3-A456-426614174000", true},
      // each dash is optional on its own
      {"/u/{id:uuid}", "/u/123e4567e89b12d3a456426614174000", true},
      {"/u/{id:uuid}", "/u/123E4567E89B12D3A456426614174000", true},
      {"/u/{id:uuid}", "/u/123e4567-e89b12d3a456-426614174000", true},
      {"/u/{id:uuid}", "/u/123e4567e89b12d3a45642661417400", false},
      {"/u/{id:uuid}", "/u/123e4567e89b12d3a4564266141740000", false},
      {"/u/{id:uuid}", "/u/123e456-7e89b-12d3-a456-426614174000", false},
      {"/u/{id:uuid}", "/u/123e4567--e89b-12d3-a456-426614174000", false},
      {"/u/{id:uuid}", "/u/123e4567e89b12d3a456426614174000-", false},
      {"/u/{id:uuid}", "/u/123e4567-e89b-12d3-a456-42661417400", false},
      {"/u/{id:uuid}", "/u/123e4567-e89b-12d3-a456-4266141740000", false},
      {"/u/{id:uuid}", "/u/g23e4567-e89b-12d3-a456-426614174000", false},
      {"/u/{id:uuid}", "/u/123e4567-e89b-12d3-a456_426614174000", false},
      {"/s/{name:str}", "/s/anything.at-all", true},
      {"/s/{name:str}", "/s/a/b", false},
      {"/p/{rest:path}", "/p/a/b", true},
      {"/int/{param:int}", "/int/{param:int}", true},
      {"/int/{param:slug}", "/int/abc", true},
      {"/int/{param:slug}", "/int/a/b", false},
      {"/int/{param:Int}", "/int/x", true},
      {"/{a:int}/{b:float}/{c}", "/1/2.5/x", true},
      {"/{a:int}/{b:float}/{c}", "/1/x/2.5", false},
  });
  // A typed parameter scores as before where it matches; where it cannot, a
  // plain parameter or nothing takes the request.
  const std::vector<Artifact> arts = {
      endpoint("app/a.py", 1, "get", "/int/{param:int}"),
      endpoint("app/a.py", 5, "get", "/items/{id:uuid}"),
      endpoint("app/a.py", 9, "get", "/items/{name}"),
  };
  // "abc" fails the int converter and no other template fits, so the choice fails with
  // Unavailable.
  CHECK(choose(arts, "GET", "/int/42") == "app/a.py:1");
  CHECK(choose(arts, "GET", "/int/abc") == "No FastAPI endpoint matched method='GET' and path='/int/abc'");
  CHECK(choose(arts, "GET", "/items/123e4567-e89b-12d3-a456-426614174000") == "app/a.py:5");
  // A uuid written without dashes still goes to the uuid route, even though the plain {name} route
  // also matches it, because a typed parameter outscores a plain one.
  CHECK(choose(arts, "GET", "/items/123e4567e89b12d3a456426614174000") == "app/a.py:5");
  // "42" is not a uuid, so only the plain {name} route takes it.
  CHECK(choose(arts, "GET", "/items/42") == "app/a.py:9");
}

// A missing or empty prefix leaves the path alone. Exactly one slash joins a prefix and a path,
// whether the prefix ends with a slash or the path lacks a leading one. An empty path gives the
// prefix alone. A missing path gives no template at all.
TEST_CASE("route selection: the template joins the router prefix and the route path") {
  struct Case {
    std::optional<std::string> prefix;
    std::optional<std::string> path;
    std::optional<std::string> joined;
  };
  const Case cases[] = {
      {"/users", "/{user_id}", "/users/{user_id}"}, {std::nullopt, "/health", "/health"}, {"", "/health", "/health"},
      {"/users", "/", "/users/"},                   {"/users/", "/me", "/users/me"},        {"/users", "", "/users"},
      {"/users", "me", "/users/me"},                {"/users", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    CAPTURE(c.prefix.value_or("<none>"));
    CAPTURE(c.path.value_or("<none>"));
    CHECK(endpoint_path_template(endpoint("a.py", 1, "get", c.path, c.prefix)) == c.joined);
  }
}

TEST_CASE("route selection: choice, threshold, ties and failures") {
  // The two /items/{id} routes tie, with b.py listed before a.py. The /users routes come from a
  // prefix. The methods are written in mixed case. One endpoint lacks a method and one lacks a
  // path.
  const std::vector<Artifact> arts = {
      endpoint("app/b.py", 1, "get", "/items/{id}"),
      endpoint("app/a.py", 9, "get", "/items/{id}"),
      endpoint("app/a.py", 3, "get", "/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}"),
      endpoint("app/users.py", 1, "get", "/{user_id}", "/users"),
      endpoint("app/users.py", 5, "get", "/me", "/users"),
      endpoint("app/users.py", 9, "GET", "/orders", "/users"),
      endpoint("app/users.py", 12, std::nullopt, "/nomethod"),
      endpoint("app/users.py", 14, "post", std::nullopt),
  };
  // /me and /orders are literals that do not fit "42", so the {user_id} template takes it.
  CHECK(choose(arts, "GET", "/users/42") == "app/users.py:1");
  // The method compares case-insensitively, and a trailing slash on the request still matches /me.
  CHECK(choose(arts, "get", "/users/me/") == "app/users.py:5");
  CHECK(choose(arts, "gEt", "/users/orders") == "app/users.py:9");
  // A tie goes to the earlier file, whatever the list order; strict refuses it.
  CHECK(choose(arts, "GET", "/items/1") == "app/a.py:9");
  CHECK(choose(arts, "GET", "/items/1", true) ==
        "Ambiguous route for method='GET', path='/items/1'. Multiple endpoints share the best score; use "
        "handler_qualified_name.");
  // The only POST endpoint has no route path, so it cannot match.
  CHECK(choose(arts, "POST", "/items") == "No FastAPI endpoint matched method='POST' and path='/items'");
  CHECK(choose(arts, "GET", "/users/42/orders") ==
        "No FastAPI endpoint matched method='GET' and path='/users/42/orders'");
  // An endpoint with no method never matches, even when its path fits exactly.
  CHECK(choose(arts, "GET", "/nomethod") == "No FastAPI endpoint matched method='GET' and path='/nomethod'");
  // Nine plain parameters: 50 - 45 = 5.
  CHECK(choose(arts, "GET", "/1/2/3/4/5/6/7/8/9") ==
        "Best route score 5 below threshold for method='GET', path='/1/2/3/4/5/6/7/8/9'");
}

// Ctrl-C must end the choice with Interrupted even for a single endpoint.
TEST_CASE("route selection: a pending Ctrl-C ends the choice") {
  kolma_test::Gil gil;
  const std::vector<Artifact> arts = {endpoint("app/a.py", 1, "get", "/health")};
  std::vector<const Artifact*> endpoints = {&arts[0]};
  PyErr_SetInterrupt();  // as the host's SIGINT handler does
  auto chosen = select_route(endpoints, "GET", "/health", false);
  REQUIRE_FALSE(chosen.has_value());
  CHECK(chosen.error().get_if<AtlasError::Interrupted>() != nullptr);
  // restore puts the kept KeyboardInterrupt back as the current Python error. The check after it
  // confirms that, and PyErr_Clear then leaves no error for later tests.
  REQUIRE(kolma::core::host_interrupt::restore());
  CHECK(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  PyErr_Clear();
}
