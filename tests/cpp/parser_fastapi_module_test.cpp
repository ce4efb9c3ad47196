/*
 * Checks module-wide FastAPI facts the parser attaches to definitions: router prefixes composed
 * from APIRouter assignments and include_router calls, request models drawn from pydantic classes
 * defined in the same source, security flags for parameters depending on OAuth2PasswordBearer
 * schemes, and extract_module_definitions on Module nodes whose body was replaced or removed.
 * Because wiring is gathered from the whole module, statements below a route still shape it.
 */
#include "atlas/parser/fastapi_module.hpp"

#include <vector>

#include "parser_test_support.hpp"

using namespace parser_test;
using kolma::atlas::Definition;
namespace p = kolma::atlas::parser;

// A router's own prefix comes only from a plain, unannotated assignment of a call to APIRouter,
// bare or dotted, with a literal prefix keyword, and an empty literal counts. include_router adds
// a prefix only when the child is positional, the prefix is literal and the call sits at module
// top level.
TEST_CASE("parser: router prefixes from APIRouter and include_router") {
  Gil gil;
  struct Case {
    const char* module;  // the route `handler` uses router `router` unless the module says otherwise
    std::optional<std::string> prefix;
  };
  const std::optional<std::string> none;
  const std::string route = "@router.get('/{id}')\ndef handler(): pass\n";
  // Own prefixes are collected first, then includes compose in source order from the parent's
  // prefix so far: after app.include_router(api, prefix='/api'), api.include_router(router,
  // prefix='/users') gives /api/users/u, but in the reverse order api has no prefix yet and router
  // stays /users/u. A second include of one router wraps the first result into /b/a/r, and a call
  // receiver like get_app() adds nothing.
  const Case cases[] = {
      {"router = APIRouter(prefix='/items', tags=['items'])\n", "/items"},
      {"router = fastapi.APIRouter(prefix='/items')\n", "/items"},
      {"router = APIRouter(prefix='')\n", ""},
      {"router = APIRouter()\n", none},
      {"router = APIRouter(prefix=f'/{x}')\n", none},
      {"router: APIRouter = APIRouter(prefix='/items')\n", none},
      {"router = Other(prefix='/items')\n", none},
      {"router = APIRouter(prefix='/items')\napp.include_router(router, prefix='/shop')\n", "/shop/items"},
      {"router = APIRouter()\napp.include_router(router, prefix='/shop')\n", "/shop"},
      // every router's own prefix is known before the first include is composed
      {"router = APIRouter(prefix='/items')\napp.include_router(router, prefix='/shop')\napp = APIRouter(prefix='/api')\n",
       "/api/shop/items"},
      {"router = APIRouter(prefix='/items')\napp.include_router(router)\n", "/items"},
      {"router = APIRouter(prefix='/items')\napp.include_router(router=router, prefix='/shop')\n", "/items"},
      {"router = APIRouter(prefix='/items')\napp.include_router(router, prefix=PREFIX)\n", "/items"},
      {"router = APIRouter(prefix='/items')\ndef factory():\n    app.include_router(router, prefix='/shop')\n"
       "if x:\n    app.include_router(router, prefix='/shop')\n",
       "/items"},
      {"router = APIRouter(prefix='/r')\napp.include_router(router, prefix='/a')\napp.include_router(router, prefix='/b')\n",
       "/b/a/r"},
      {"router = APIRouter(prefix='/u')\napp.include_router(api, prefix='/api')\napi.include_router(router, prefix='/users')\n",
       "/api/users/u"},
      {"router = APIRouter(prefix='/u')\napi.include_router(router, prefix='/users')\napp.include_router(api, prefix='/api')\n",
       "/users/u"},
      {"router = APIRouter(prefix='/items')\nget_app().include_router(router, prefix='/x')\n", "/x/items"},
      // a router included into itself doubles its prefix with every line; the
      // prefix never outgrows the file
      {"router = APIRouter(prefix='/r')\nrouter.include_router(router, prefix='/a')\n", "/r/a/r"},
      {"router = APIRouter(prefix='/r')\nrouter.include_router(router, prefix='/a')\nrouter.include_router(router, prefix='/a')\n",
       "/r/a/r/a/r/a/r"},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.module));
    // The route comes first: wiring below a route still applies to it.
    auto defs = parse_source(route + c.module).definitions;
    CHECK(named(defs, "handler").router_prefix == c.prefix);
  }

  // Each self-include would double the prefix; after sixty-four of them the check only requires
  // the result to stay within the combined source length and still begin like the short cases.
  std::string doubling = "router = APIRouter(prefix='/r')\n";
  for (int i = 0; i < 64; ++i) doubling += "router.include_router(router, prefix='/a')\n";
  const auto doubled = named(parse_source(route + doubling).definitions, "handler").router_prefix;
  REQUIRE(doubled.has_value());
  CHECK(doubled->size() <= route.size() + doubling.size());
  CHECK(doubled->starts_with("/r/a/r/a/r"));

  // Only the first router tag counts; "router_mount" names the variable "mount".
  auto defs = parse_source("mount = APIRouter(prefix='/m')\nrouter = APIRouter(prefix='/r')\n"
                           "@app.include_router\n@router.get('/x')\ndef first(): pass\n"
                           "@helper.get('/x')\n@router.get('/y')\ndef second(): pass\n"
                           "class Api:\n    @router.post('/z')\n    def method(self): pass\n")
                  .definitions;
  // first ends with mount's prefix rather than router's; second's first router tag points at
  // helper, which has no known prefix, so it gets none although router has one; a method gets its
  // prefix like a function, and the class none.
  CHECK(named(defs, "first").router_prefix == "/m");
  CHECK_FALSE(named(defs, "second").router_prefix.has_value());
  CHECK(named(defs, "method").router_prefix == "/r");
  CHECK_FALSE(named(defs, "Api").router_prefix.has_value());
}

// request_models lists, in parameter order and once each, the annotation names matching pydantic
// classes defined in the source, nested ones by their own name, *args and **kwargs included. A
// parameter defaulting to Depends is skipped, a function without a route decorator gets none, and
// a merely imported name is not a model of this file.
TEST_CASE("parser: request models of routes") {
  Gil gil;
  const std::string models =
      "class ItemCreate(BaseModel):\n    name: str\n"
      "class User(BaseModel):\n    id: int\n"
      "class Outer:\n    class Nested(BaseModel):\n        x: int\n";
  struct Case {
    const char* route;
    std::vector<std::string> request_models;
  };
  const Case cases[] = {
      {"@router.post('/')\ndef create(item: ItemCreate, db = Depends(get_db)): pass\n", {"ItemCreate"}},
      {"@router.post('/')\ndef create(payload: list[ItemCreate] | None, other: ItemCreate, n: Nested): pass\n",
       {"ItemCreate", "Nested"}},
      {"@router.post('/')\ndef create(user: User = Depends(get_user), tasks: BackgroundTasks = None): pass\n", {}},
      {"@router.post('/')\ndef create(*args: User, q: Imported, **kw: ItemCreate): pass\n", {"User", "ItemCreate"}},
      {"def create(item: ItemCreate): pass\n", {}},
      {"class Api:\n    @app.put('/')\n    async def create(self, item: ItemCreate): pass\n", {"ItemCreate"}},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.route));
    auto defs = parse_source(models + c.route).definitions;
    CHECK(named(defs, "create").request_models == c.request_models);
  }
  // A model imported from elsewhere is not a model of this file.
  auto defs = parse_source("from m import ItemCreate\n@router.post('/')\ndef create(item: ItemCreate): pass\n").definitions;
  CHECK(named(defs, "create").request_models.empty());
}

// A parameter defaulting to Depends(scheme) is a dependency; it is a security dependency only when
// scheme was assigned at module top level from a call named exactly OAuth2PasswordBearer, bare or
// dotted, so HTTPBearer, a longer name ending in it, or an assignment under if leave is_security
// false.
TEST_CASE("parser: password-bearer schemes mark security dependencies") {
  Gil gil;
  struct Case {
    const char* scheme;
    bool is_security;
  };
  const Case cases[] = {
      {"oauth2_scheme = OAuth2PasswordBearer(tokenUrl='t')", true},
      {"oauth2_scheme = fastapi.security.OAuth2PasswordBearer(tokenUrl='t')", true},
      {"oauth2_scheme = HTTPBearer()", false},
      {"oauth2_scheme = MyOAuth2PasswordBearer()", false},
      {"if x:\n    oauth2_scheme = OAuth2PasswordBearer(tokenUrl='t')", false},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.scheme));
    auto defs = parse_source(std::string(c.scheme) + "\ndef f(token: str = Depends(oauth2_scheme)): pass\n").definitions;
    const auto& token = named(defs, "f").parameters.at(0);
    CHECK(token.is_dependency);
    CHECK(token.is_security == c.is_security);
  }
}

TEST_CASE("parser: module pass on unusual module nodes") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  PyRef tree = host_parse("def f(): pass\n");
  PyRef not_a_list(Py_BuildValue("()"));
  // A body that is a tuple rather than a list yields no definitions and no error, while a missing
  // body fails with the host AttributeError in the message and nothing left pending.
  REQUIRE(PyObject_SetAttrString(tree.get(), "body", not_a_list.get()) == 0);
  const p::SourceLines source("def f(): pass\n");
  auto none = p::extract_module_definitions(ast, tree.get(), source);
  REQUIRE(none.has_value());
  CHECK(none->empty());

  REQUIRE(PyObject_DelAttrString(tree.get(), "body") == 0);
  auto failed = p::extract_module_definitions(ast, tree.get(), source);
  REQUIRE_FALSE(failed.has_value());
  CHECK(failed.error().message() ==
        "Failed to parse Python file '': Failed to get AST body: AttributeError: 'Module' object has no attribute "
        "'body'");
  CHECK_FALSE(PyErr_Occurred());
}
