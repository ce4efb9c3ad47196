/*
 * Checks decorator_tags and the roles derived from its tags. Each case's decorator lines are put
 * above a one-line def, the first statement is taken, and the resulting tags, route path and roles
 * are compared. The cases fix the tag order (decorators top to bottom), which receivers earn a
 * "router_" tag, and how the route path is chosen when several decorators carry strings, with a
 * route decorator's path taking precedence over any other. A second test checks which decorator
 * expressions count as validators.
 */
#include "atlas/parser/decorators.hpp"

#include <vector>

#include "parser_test_support.hpp"

using namespace parser_test;
using kolma::atlas::FastapiRole;
namespace p = kolma::atlas::parser;

using Tags = std::vector<std::string>;
using Roles = std::vector<FastapiRole>;

TEST_CASE("parser: decorator tags, route path and roles") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  struct Case {
    const char* decorators;  // one decorator line each, above `def f(): pass`
    Tags tags;
    std::optional<std::string> route_path;
    Roles roles;
  };
  // An empty optional stands for "no route path" in the expected cases.
  const std::optional<std::string> none;
  // Route verbs are lower-cased into "http_<verb>", and a "router_<name>" tag is added only when
  // the receiver is a single bare name; bare names are needed too for "abstractmethod", while
  // "Contract" is matched case-sensitively.
  const Case cases[] = {
      {"@router.get('/items/{item_id}')", {"http_get", "fastapi_route", "router_router"}, "/items/{item_id}", {FastapiRole::Route}},
      {"@app.get", {"http_get", "fastapi_route", "router_app"}, none, {FastapiRole::Route}},
      {"@router.GET('/x')", {"http_get", "fastapi_route", "router_router"}, "/x", {FastapiRole::Route}},
      {"@api.admin.get('/x')", {"http_get", "fastapi_route"}, "/x", {FastapiRole::Route}},
      {"@self.router.post('/x')", {"http_post", "fastapi_route"}, "/x", {FastapiRole::Route}},
      {"@app.api_route('/x', methods=['GET'])", {}, "/x", {}},
      {"@app.websocket('/ws')", {}, "/ws", {}},
      {"@app.middleware('http')", {"fastapi_middleware", "router_app"}, "http", {FastapiRole::Middleware}},
      {"@app.on_event('startup')", {"fastapi_lifespan_startup", "router_app"}, "startup", {FastapiRole::LifespanStartup}},
      {"@app.on_event('shutdown')", {"fastapi_lifespan_shutdown", "router_app"}, "shutdown", {FastapiRole::LifespanShutdown}},
      {"@app.on_event('ready')", {"router_app"}, "ready", {}},
      {"@app.on_event(EVENT_NAME)", {"router_app"}, none, {}},
      {"@app.include_router", {"router_mount"}, none, {}},
      {"@app.include_router(x)", {"router_mount"}, none, {}},
      {"@Contract(strict=True)", {"contract"}, none, {}},
      {"@Contract", {"contract"}, none, {}},
      {"@contract", {}, none, {}},
      {"@functools.cache", {}, none, {}},
      {"@abc.abstractmethod", {}, none, {}},
      {"@abstractmethod", {"abstractmethod"}, none, {}},
      {"@dataclass(frozen=True)", {"dataclass"}, none, {}},
      {"@name.setter", {}, none, {}},
      {"@validator('email')", {}, "email", {}},
      // a string taken by a decorator below the route is not the route's path
      {"@router.get('/a')\n@cache('key')", {"http_get", "fastapi_route", "router_router"}, "/a", {FastapiRole::Route}},
      {"@router.post('/instances', response_model=Instance)\n@limiter.limit('1000/minute')",
       {"http_post", "fastapi_route", "router_router"}, "/instances", {FastapiRole::Route}},
      {"@cache('key')\n@router.get('/a')", {"http_get", "fastapi_route", "router_router"}, "/a", {FastapiRole::Route}},
      {"@router.get('/a')\n@cache('key')\n@router.get('/b')\n@requires('admin')",
       {"http_get", "fastapi_route", "router_router", "http_get", "fastapi_route", "router_router"}, "/b",
       {FastapiRole::Route}},
      {"@app.middleware('http')\n@cache('key')", {"fastapi_middleware", "router_app"}, "key", {FastapiRole::Middleware}},
      // once a function has a route decorator, only a route decorator gives its path: the one given by
      // keyword, and none at all when the route's path is no string constant
      {"@router.get(path='/a')\n@limiter.limit('20/minute')", {"http_get", "fastapi_route", "router_router"}, "/a",
       {FastapiRole::Route}},
      {"@router.get(PATH)\n@limiter.limit('7/minute')", {"http_get", "fastapi_route", "router_router"}, none,
       {FastapiRole::Route}},
      {"@router.get(path=PATH)\n@limiter.limit('7/minute')", {"http_get", "fastapi_route", "router_router"}, none,
       {FastapiRole::Route}},
      {"@router.get(**options)\n@limiter.limit('7/minute')", {"http_get", "fastapi_route", "router_router"}, none,
       {FastapiRole::Route}},
      {"@limiter.limit('7/minute')\n@router.get(PATH)", {"http_get", "fastapi_route", "router_router"}, none,
       {FastapiRole::Route}},
      {"@router.get(path='/a')\n@router.get(PATH)",
       {"http_get", "fastapi_route", "router_router", "http_get", "fastapi_route", "router_router"}, "/a",
       {FastapiRole::Route}},
      {"@app.websocket('/ws')\n@cache('key')", {}, "key", {}},
      {"@router.get('/a')\n@router.get('/b')",
       {"http_get", "fastapi_route", "router_router", "http_get", "fastapi_route", "router_router"}, "/b",
       {FastapiRole::Route}},
      {"@router.get(path='/x')", {"http_get", "fastapi_route", "router_router"}, "/x", {FastapiRole::Route}},
      {"@router.get(response_model=Item, path='/x')", {"http_get", "fastapi_route", "router_router"}, "/x",
       {FastapiRole::Route}},
      {"@router.get(f'/x/{y}')", {"http_get", "fastapi_route", "router_router"}, none, {FastapiRole::Route}},
      {"@router.get(PREFIX + '/x')", {"http_get", "fastapi_route", "router_router"}, none, {FastapiRole::Route}},
      // roles keep their fixed order, not the tags' order
      {"@app.on_event('shutdown')\n@app.middleware('http')\n@app.delete('/x')",
       {"fastapi_lifespan_shutdown", "router_app", "fastapi_middleware", "router_app", "http_delete", "fastapi_route",
        "router_app"},
       "/x", {FastapiRole::Route, FastapiRole::Middleware, FastapiRole::LifespanShutdown}},
      // full lower-casing: the dotted capital I lowers to two code points and matches nothing
      {"@app.opt\xC4\xB0ons('/x')", {}, "/x", {}},
      {"@items[0]", {}, none, {}},
      {"", {}, none, {}},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.decorators));
    // For the empty case the source begins with a blank line, so the function has no decorators.
    PyRef function = first_statement(std::string(c.decorators) + "\ndef f(): pass\n");
    auto result = p::decorator_tags(ast, function.get());
    REQUIRE(result.has_value());
    CHECK(result->tags == c.tags);
    CHECK(result->route_path == c.route_path);
    // Roles come out in a fixed order with no repeats, whatever order and number of tags produced
    // them.
    CHECK(p::fastapi_roles_from_tags(result->tags) == c.roles);
  }
}

TEST_CASE("parser: validator decorators") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  // The cases count "validator", "field_validator" and "model_validator" as the last name segment,
  // called or not; "validators.check" ends in another name, and a call whose callee is itself the
  // call validator('x') still counts.
  const std::pair<const char*, bool> cases[] = {
      {"validator('x')", true},
      {"pydantic.field_validator('x', mode='before')", true},
      {"model_validator(mode='after')", true},
      {"field_validator", true},
      {"pydantic.validator", true},
      {"root_validator", false},
      {"classmethod", false},
      {"validators.check", false},
      {"validator('x')('y')", true},
      {"items[0]", false},
  };
  for (const auto& [source, expected] : cases) {
    CAPTURE(std::string(source));
    PyRef node = host_parse(source, "eval");
    auto result = p::is_validator_decorator(ast, node.get());
    REQUIRE(result.has_value());
    CHECK(*result == expected);
  }
}
