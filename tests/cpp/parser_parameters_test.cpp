/*
 * Checks how the parser fills Parameter records: order and kind flags, defaults and annotations
 * rendered as host ast.dump text, FastAPI dependency, security, background-task and Body facts,
 * body_embed_flag on an edited Call node, collect_annotation_names on single annotations, and
 * generator detection on short bodies. The param and function helpers look records up by name;
 * FAIL ends the case when the name is missing, so their fallback returns only satisfy the
 * compiler.
 */
#include "atlas/parser/parameters.hpp"

#include <vector>

#include "parser_test_support.hpp"

using namespace parser_test;
using kolma::atlas::Definition;
using kolma::atlas::Parameter;
namespace p = kolma::atlas::parser;

namespace {
const Parameter& param(const Definition& d, std::string_view name) {
  for (const auto& x : d.parameters) {
    if (x.name == name) return x;
  }
  FAIL("no parameter named " << name);
  return d.parameters.front();
}
const Definition& function(const std::vector<Definition>& defs, std::string_view name) {
  for (const auto& d : defs) {
    if (d.name == name) return d;
  }
  FAIL("no definition named " << name);
  return defs.front();
}
}  // namespace

// Parameters come out in signature order: positional-only, ordinary, *args, keyword-only,
// **kwargs. Positional defaults align with the last positional parameters, so in g only c gets
// one, and a keyword-only parameter without a default, like d, stays unset. Defaults and
// annotations hold the host ast.dump text of their node, while annotation_names holds plain names.
TEST_CASE("parser: parameter order, kinds and defaults") {
  Gil gil;
  auto defs = parse_source("def f(a: int, b=1, /, c=2, *args: str, d, e=3, **kw): pass\ndef g(a, b, c=1): pass\n")
                  .definitions;
  const auto& f = defs[0];
  std::vector<std::string> names;
  for (const auto& x : f.parameters) names.push_back(x.name);
  CHECK(names == std::vector<std::string>{"a", "b", "c", "args", "d", "e", "kw"});
  struct Expect {
    const char* name;
    std::optional<std::string> default_value;
    bool vararg, kwonly, kwarg;
  };
  const std::optional<std::string> none;
  const Expect expected[] = {
      {"a", none, false, false, false},
      {"b", "Constant(value=1)", false, false, false},
      {"c", "Constant(value=2)", false, false, false},
      {"args", none, true, false, false},
      {"d", none, false, true, false},
      {"e", "Constant(value=3)", false, true, false},
      {"kw", none, false, false, true},
  };
  for (const auto& e : expected) {
    CAPTURE(std::string(e.name));
    const auto& x = param(f, e.name);
    CHECK(x.default_value == e.default_value);
    CHECK(x.is_vararg == e.vararg);
    CHECK(x.is_kwonly == e.kwonly);
    CHECK(x.is_kwarg == e.kwarg);
    CHECK(x.body_embed == kolma::atlas::kBodyEmbedUnset);
  }
  CHECK(param(f, "a").annotation == "Name(id='int', ctx=Load())");
  CHECK(param(f, "a").annotation_names == std::vector<std::string>{"int"});
  CHECK(param(f, "args").annotation == "Name(id='str', ctx=Load())");
  CHECK_FALSE(param(f, "d").annotation.has_value());
  CHECK(param(f, "d").annotation_names.empty());

  const auto& g = defs[1];
  CHECK_FALSE(param(g, "a").default_value.has_value());
  CHECK_FALSE(param(g, "b").default_value.has_value());
  CHECK(param(g, "c").default_value == "Constant(value=1)");
}

// dependency is the text of the first positional argument of Depends or Security, a name as
// written or ast.dump text for anything else such as the lambda; Depends() or a dependency=
// keyword leave it unset but still mark a dependency as a default, whereas an empty Depends()
// inside Annotated marks nothing, and MyDepends is not recognised.
TEST_CASE("parser: dependency, security, background-task and body facts") {
  Gil gil;
  struct Case {
    const char* parameter;
    std::optional<std::string> dependency;
    bool is_dependency, is_security, is_background_tasks, is_body;
    uint8_t body_embed;
  };
  const std::optional<std::string> none;
  const uint8_t unset = kolma::atlas::kBodyEmbedUnset;
  // An Annotated Depends supplies the dependency over a default, yet a Security default still sets
  // is_security. BackgroundTasks counts as a bare annotation or a default call, not as
  // fastapi.BackgroundTasks; Body marks is_body, and only a literal True or False embed keyword
  // sets body_embed to 1 or 0, so embed=1 leaves it unset.
  const Case cases[] = {
      {"db = Depends(get_db)", "get_db", true, false, false, false, unset},
      {"db = fastapi.Depends(get_db)", "get_db", true, false, false, false, unset},
      {"db = MyDepends(get_db)", none, false, false, false, false, unset},
      {"db = Depends()", none, true, false, false, false, unset},
      {"db = Depends(dependency=get_db)", none, true, false, false, false, unset},
      {"db = Depends(lambda: 1)", "Lambda(args=arguments(posonlyargs=[], args=[], kwonlyargs=[], kw_defaults=[], "
                                  "defaults=[]), body=Constant(value=1))",
       true, false, false, false, unset},
      {"user = Security(get_current_user, scopes=['me'])", "get_current_user", true, true, false, false, unset},
      {"access: str = Depends(oauth2_scheme)", "oauth2_scheme", true, true, false, false, unset},
      {"user: CurrentUser", "get_current_user", true, false, false, false, unset},
      {"user: SecureUser", "get_secure_user", true, true, false, false, unset},
      {"user: Annotated[User, Depends(get_user)] = Depends(other)", "get_user", true, false, false, false, unset},
      {"user: Annotated[User, Depends(get_user)] = Security(other)", "get_user", true, true, false, false, unset},
      {"user: typing.Annotated[User, params.Depends(get_user)]", "get_user", true, false, false, false, unset},
      {"user: Annotated[User, Depends()]", none, false, false, false, false, unset},
      {"q: Annotated[str, Query(max_length=5)]", none, false, false, false, false, unset},
      {"tasks: BackgroundTasks", none, false, false, true, false, unset},
      {"tasks = BackgroundTasks()", none, false, false, true, false, unset},
      {"tasks: fastapi.BackgroundTasks", none, false, false, false, false, unset},
      {"item: Item = Body(embed=True)", none, false, false, false, true, 1},
      {"item: Item = Body()", none, false, false, false, true, unset},
      {"item: Annotated[Item, Body(embed=False)]", none, false, false, false, true, 0},
      {"item: Item = Body(embed=1)", none, false, false, false, true, unset},
  };
  // The prelude gives a module-level OAuth2PasswordBearer scheme and two Annotated aliases, so a
  // bare CurrentUser or SecureUser annotation resolves to the alias's Depends or Security target.
  const std::string prelude =
      "oauth2_scheme = OAuth2PasswordBearer(tokenUrl='token')\n"
      "CurrentUser = Annotated[User, Depends(get_current_user)]\n"
      "SecureUser = Annotated[User, Security(get_secure_user)]\n";
  for (const auto& c : cases) {
    CAPTURE(std::string(c.parameter));
    std::string source = prelude + "def f(" + c.parameter + "): pass\n";
    auto defs = parse_source(source).definitions;
    REQUIRE(defs.size() == 1);
    REQUIRE(defs[0].parameters.size() == 1);
    const auto& x = defs[0].parameters[0];
    CHECK(x.dependency == c.dependency);
    CHECK(x.is_dependency == c.is_dependency);
    CHECK(x.is_security == c.is_security);
    CHECK(x.is_background_tasks == c.is_background_tasks);
    CHECK(x.is_body == c.is_body);
    CHECK(x.body_embed == c.body_embed);
  }
}

TEST_CASE("parser: body embed flag skips keyword values it cannot read as a bool") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  // Body(embed=flag) with a second, literal embed keyword appended to the node.
  PyRef call = host_parse("Body(embed=flag)", "eval");
  PyRef second = host_parse("Body(embed=True)", "eval");
  PyRef keywords(PyObject_GetAttrString(call.get(), "keywords"));
  PyRef more(PyObject_GetAttrString(second.get(), "keywords"));
  // The keyword node is borrowed from the second call's list; PyList_Append takes its own
  // reference, so both lists can hold it.
  REQUIRE(PyList_Append(keywords.get(), PyList_GET_ITEM(more.get(), 0)) == 0);
  // body_embed_flag passes over the embed keyword whose value is a name, not a boolean literal,
  // and takes the later literal one, so the appended embed=True decides.
  auto flag = p::body_embed_flag(ast, call.get());
  REQUIRE(flag.has_value());
  CHECK(*flag == kolma::atlas::kBodyEmbedTrue);
}

TEST_CASE("parser: names mentioned by annotations") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  struct Case {
    const char* annotation;
    std::vector<std::string> names;
  };
  // Names are listed in visiting order with repeats kept: a subscript's value before its elements,
  // an attribute's own name before its base, nested lists flattened; None, string literals and
  // calls add nothing, which also drops the Depends metadata of Annotated.
  const Case cases[] = {
      {"Optional[models.User]", {"Optional", "User", "models"}},
      {"list[Item] | None", {"list", "Item"}},
      {"Annotated[User, Depends(get_user)]", {"Annotated", "User"}},
      {"Union[User, User]", {"Union", "User", "User"}},
      {"Callable[[A, B], C]", {"Callable", "A", "B", "C"}},
      {"'User'", {}},
      {"f()", {}},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.annotation));
    PyRef node = host_parse(c.annotation, "eval");
    std::vector<std::string> names;
    REQUIRE(p::collect_annotation_names(ast, node.get(), names).has_value());
    CHECK(names == c.names);
  }
}

TEST_CASE("parser: generator detection follows only block and value attributes") {
  Gil gil;
  struct Case {
    const char* body;
    bool is_generator;
  };
  // A yield counts in a statement's body, else or finally block, or in a value, test or iter
  // attribute, even wrapped by await or return; yields in except handlers, with items, call
  // arguments, operator operands, list elements, nested defs or classes and match cases do not.
  const Case cases[] = {
      {"yield", true},
      {"yield from x", true},
      {"x = yield", true},
      {"return (yield)", true},
      {"await (yield)", true},
      {"if (yield):\n        pass", true},
      {"for i in (yield):\n        pass", true},
      {"with a:\n        yield", true},
      {"while x:\n        pass\n    else:\n        yield", true},
      {"try:\n        pass\n    finally:\n        yield", true},
      {"try:\n        pass\n    except E:\n        yield", false},
      {"with (yield):\n        pass", false},
      {"f((yield))", false},
      {"x = a + (yield)", false},
      {"x = [(yield)][0]", false},
      {"def inner():\n        yield", false},
      {"class K:\n        yield", false},
      {"match x:\n        case 1:\n            yield", false},
      {"pass", false},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.body));
    // The body is indented four spaces under def f, so multi-line cases indent their inner lines
    // by eight.
    auto defs = parse_source(std::string("def f():\n    ") + c.body + "\n").definitions;
    CHECK(function(defs, "f").is_generator == c.is_generator);
  }
}
