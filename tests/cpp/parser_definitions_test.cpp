/*
 * Checks how the parser turns Python source into Definition records. Most cases run source through
 * parse_source and compare either single record fields or an outline, which flattens each record
 * to one "kind name [in class path] start-end" string so a whole table of expectations compares at
 * once. Other cases build a host AST, delete or overwrite node attributes, and call
 * extract_function_definition directly with fresh ModuleTables and SourceLines to reach missing
 * positions and missing names. A Gil is held in every case that touches Python objects; the
 * SourceLines, constant-name and trimming checks run without one.
 */
#include "atlas/parser/definitions.hpp"

#include <vector>

#include "parser_test_support.hpp"

using namespace parser_test;
using kolma::atlas::Definition;
using kolma::atlas::DefinitionKind;
using kolma::atlas::FastapiRole;
namespace p = kolma::atlas::parser;

namespace {
// Maps each DefinitionKind to the word the outlines use; the trailing "?" is reached only for a
// value outside the four listed enumerators.
const char* kind_text(DefinitionKind k) {
  switch (k) {
    case DefinitionKind::Function: return "function";
    case DefinitionKind::Class: return "class";
    case DefinitionKind::Method: return "method";
    case DefinitionKind::Constant: return "constant";
  }
  return "?";
}
// kind name [class path] lines, one text per record.
std::vector<std::string> outline(const std::vector<Definition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) {
    out.push_back(std::string(kind_text(d.kind)) + " " + d.name + (d.class_path.empty() ? "" : " in " + d.class_path) +
                  " " + std::to_string(d.line_start) + "-" + std::to_string(d.line_end));
  }
  return out;
}
}  // namespace

// The first source shows which assignments count as constants: only single-name targets whose name
// passes is_constant_name, so digit, lowercase, mixed-case, dunder, annotated, tuple and attribute
// targets give nothing, and a chained assignment records only its first target, A.
TEST_CASE("parser: which statements become definitions, in pre-order") {
  Gil gil;
  struct Case {
    const char* source;
    std::vector<std::string> outline;
  };
  // Nested classes extend the dotted class_path and turn their defs into methods; anything inside
  // a function, under if or try, or in a class's if block is skipped; a decorated def starts at
  // its def line, not at its first decorator; empty source yields no records.
  const Case cases[] = {
      {"MAX_RETRIES = 3\nA = B = 1\n_ = 5\nMAX_2 = 1\nmax_size = 1\nMax = 1\n__all__ = []\nX: int = 3\nA, B = 1, 2\n"
       "obj.ATTR = 1\n\xC3\x84\xC3\x96 = 1\n\xC3\x84x = 1\n",
       {"constant MAX_RETRIES 1-1", "constant A 2-2", "constant _ 3-3", "constant \xC3\x84\xC3\x96 11-11"}},
      {"class Outer:\n    LIMIT = 10\n    class Inner:\n        def run(self):\n            pass\n    def close(self): pass\n"
       "def run():\n    pass\n",
       {"class Outer 1-6", "class Inner in Outer 3-5", "method run in Outer.Inner 4-5", "method close in Outer 6-6",
        "function run 7-8"}},
      {"class A:\n    def __init__(self): pass\nclass B:\n    def __init__(self): pass\n",
       {"class A 1-2", "method __init__ in A 2-2", "class B 3-4", "method __init__ in B 4-4"}},
      {"def outer():\n    def inner(): pass\n    class Local: pass\nif TYPE_CHECKING:\n    def hidden(): pass\n"
       "try:\n    X_ONE = 1\nexcept ImportError:\n    pass\nclass C:\n    if True:\n        def m(self): pass\n",
       {"function outer 1-3", "class C 10-12"}},
      {"@router.get('/x')\n@cache\ndef f():\n    pass\n", {"function f 3-4"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // CAPTURE attaches the source text to any failing check, so the report shows which table row
    // broke.
    CAPTURE(std::string(c.source));
    CHECK(outline(parse_source(c.source).definitions) == c.outline);
  }
}

// Class records: tags list dataclass before pydantic_model, bases keep only plain names with
// keyword arguments such as metaclass dropped, the docstring is trimmed of surrounding spaces and
// blank lines, field_count counts annotated class-level fields, and validator_count counts methods
// carrying a validator decorator.
TEST_CASE("parser: class records") {
  Gil gil;
  auto defs = parse_source(
                  "@dataclass\nclass M(BaseModel):\n    '''  A model.\n\n  '''\n    id: int\n    name: str = ''\n"
                  "    @validator('name')\n    def check(cls, v): return v\n"
                  "class Plain(Base, metaclass=Meta):\n    a: int\n    b: int\n    c: int\n"
                  "    @field_validator('a')\n    @field_validator('b')\n    def v(cls, x): return x\n"
                  "    def w(self): pass\n"
                  "class P(pydantic.BaseModel): pass\n"
                  "class G(BaseModel[T], Generic[T], make()): pass\n"
                  "class S(BaseConfig): x: int\n"
                  "@router.get('/x')\nclass Routed: pass\n")
                  .definitions;
  const auto& m = named(defs, "M");
  CHECK(m.tags == std::vector<std::string>{"dataclass", "pydantic_model"});
  CHECK(m.roles.empty());
  CHECK(m.bases == std::vector<std::string>{"BaseModel"});
  CHECK(m.docstring == "A model.");
  CHECK(m.field_count == 2u);
  CHECK(m.validator_count == 1u);
  // M gets both pydantic summaries, while Plain, which has fields and a validator but no
  // pydantic_model tag, gets neither.
  CHECK(m.pydantic_fields_summary.has_value());
  CHECK(m.pydantic_validators_summary.has_value());
  // Classes carry no signature or parameters; those are filled only for functions and methods.
  CHECK_FALSE(m.signature.has_value());
  CHECK(m.parameters.empty());

  const auto& plain = named(defs, "Plain");
  CHECK(plain.bases == std::vector<std::string>{"Base"});
  CHECK(plain.tags.empty());
  CHECK(plain.field_count == 3u);
  CHECK(plain.validator_count == 1u);  // one method, however many validator decorators
  CHECK_FALSE(plain.pydantic_fields_summary.has_value());
  CHECK_FALSE(plain.pydantic_validators_summary.has_value());
  CHECK_FALSE(plain.docstring.has_value());

  // A dotted base such as pydantic.BaseModel is recorded and tagged by its last name; G shows that
  // subscripted bases and call bases are dropped, so BaseModel[T] neither appears nor tags G; a
  // BaseConfig base also earns the pydantic_model tag.
  CHECK(named(defs, "P").tags == std::vector<std::string>{"pydantic_model"});
  CHECK(named(defs, "P").bases == std::vector<std::string>{"BaseModel"});
  CHECK(named(defs, "G").bases == std::vector<std::string>{});
  CHECK(named(defs, "G").tags.empty());
  CHECK(named(defs, "S").tags == std::vector<std::string>{"pydantic_model"});

  // A class under a route decorator gets the route tags and the Route role but no route_path, and
  // its counts are zero rather than absent, unlike functions, whose field and validator counts
  // stay unset.
  const auto& routed = named(defs, "Routed");
  CHECK(routed.tags == std::vector<std::string>{"http_get", "fastapi_route", "router_router"});
  CHECK(routed.roles == std::vector<FastapiRole>{FastapiRole::Route});
  CHECK_FALSE(routed.route_path.has_value());
  CHECK(routed.field_count == 0u);
  CHECK(routed.validator_count == 0u);
}

// Function signatures keep only ordinary positional parameters with their annotations plus the
// return annotation, so save(self, key: str, *, force: bool = False) -> bool shrinks to save(self,
// key: str) -> bool and f(a, /, b, *c, d, **e) to f(b). A docstring comes only from a plain string
// literal as first statement, trimmed; an empty literal gives a present empty docstring, while a
// bare number or an f-string gives none.
TEST_CASE("parser: function records") {
  Gil gil;
  auto defs = parse_source(
                  "def save(self, key: str, *, force: bool = False) -> bool: pass\n"
                  "def f(a, /, b, *c, d, **e):\n    '''\n    Fetch a user.  \n    '''\n"
                  "def ping(): ''\n"
                  "def num():\n    42\n"
                  "def fstr():\n    f'{x}'\n"
                  "def gen():\n    try:\n        for i in x:\n            y = yield i\n    finally:\n        pass\n"
                  "def not_gen():\n    def inner():\n        yield 1\n    try:\n        pass\n    except E:\n        yield 2\n"
                  "@router.get('/items', response_model=List[Item])\n"
                  "@router.post('/items', response_model=List[Item])\n"
                  "@router.put('/other', response_model=None)\n"
                  "@other.custom('/c', response_model=Skipped)\n"
                  "@router.delete('/d', response_model=models.Gone)\n"
                  "def route(): pass\n"
                  "class K:\n    async def fetch(self): pass\n")
                  .definitions;
  const auto& save = named(defs, "save");
  CHECK(save.signature == "save(self, key: str) -> bool");
  CHECK(save.kind == DefinitionKind::Function);
  CHECK_FALSE(save.field_count.has_value());
  CHECK_FALSE(save.validator_count.has_value());
  CHECK(named(defs, "f").signature == "f(b)");
  CHECK(named(defs, "f").docstring == "Fetch a user.");
  CHECK(named(defs, "ping").signature == "ping()");
  CHECK(named(defs, "ping").docstring == "");  // present and empty
  CHECK_FALSE(named(defs, "num").docstring.has_value());
  CHECK_FALSE(named(defs, "fstr").docstring.has_value());
  // A yield inside a for loop inside a try body makes gen a generator; yields in a nested def or
  // in an except handler do not count for not_gen.
  CHECK(named(defs, "gen").is_generator);
  CHECK_FALSE(named(defs, "not_gen").is_generator);

  // response_models gathers the response_model texts of the decorators in order, once each: the
  // repeated List[Item] appears once, while None and the other.custom decorator add nothing.
  // route_path ends as "/d", the path of the last decorator in the stack, and no request models
  // are found.
  const auto& route = named(defs, "route");
  CHECK(route.response_models == std::vector<std::string>{"List[Item]", "models.Gone"});
  CHECK(route.route_path == "/d");
  CHECK(route.roles == std::vector<FastapiRole>{FastapiRole::Route});
  CHECK(route.request_models.empty());

  // An async def inside class K becomes a Method with class_path "K" and is_async set.
  const auto& fetch = named(defs, "fetch");
  CHECK(fetch.kind == DefinitionKind::Method);
  CHECK(fetch.is_async);
  CHECK(fetch.class_path == "K");
}

// Annotations are cut from the source text by their node positions rather than rebuilt, so quotes,
// inner spacing and dotted names survive, defaults and non-ordinary parameters are left out, and
// parentheses enclosing an annotation are dropped, as the n and return annotations of the
// multi-line case show.
TEST_CASE("parser: signatures carry annotations as written") {
  Gil gil;
  struct Case {
    const char* source;
    const char* signature;
  };
  const Case cases[] = {
      {"def f(a, b): pass\n", "f(a, b)"},
      {"def f(a, /, b: int, *c: str, d: int, **e: int) -> None: pass\n", "f(b: int) -> None"},
      {"def f() -> 'Order | None': pass\n", "f() -> 'Order | None'"},
      {"async def f(x: typing.List[  int ]=[]): pass\n", "f(x: typing.List[  int ])"},
      // A line break inside an annotation and the indentation after it read as one space, whatever the break.
      {"def f(m: Dict[\n        str,\r\n\t int],\n      n: (a.\r  b)) -> (\n  int): pass\n",
       "f(m: Dict[ str, int], n: a. b) -> int"},
      // Columns count UTF-8 bytes, so text after non-ASCII characters is cut where it belongs.
      {"def f(\u00e9t\u00e9: '\u00e9t\u00e9', x: \u00c9t\u00e9): pass\n",
       "f(\u00e9t\u00e9: '\u00e9t\u00e9', x: \u00c9t\u00e9)"},
      {"class A:\n    class B:\n        def f(self, x: 'A.B') -> 'A.B': pass\n", "f(self, x: 'A.B') -> 'A.B'"},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.source));
    CHECK(named(parse_source(c.source).definitions, "f").signature == c.signature);
  }

  // A tree without positions (edited after parsing) keeps the bare names.
  PyRef module = import_ast();
  Ast ast(module.get());
  const char* text = "def f(x: int) -> int: pass\n";
  PyRef function = first_statement(text);
  // Deleting end_col_offset from the return annotation leaves no end column to cut its text by, so
  // the signature falls back to the parameters alone, and the failed attribute read leaves no
  // Python error pending.
  PyRef returns(PyObject_GetAttrString(function.get(), "returns"));
  REQUIRE(PyObject_DelAttrString(returns.get(), "end_col_offset") == 0);
  p::ModuleTables tables;
  auto d = p::extract_function_definition(ast, function.get(), "", false, tables, p::SourceLines(text));
  REQUIRE(d.has_value());
  CHECK(d->signature == "f(x: int)");
  CHECK_FALSE(PyErr_Occurred());
}

TEST_CASE("parser: source segments follow the host's line and column positions") {
  const p::SourceLines lines("ab\r\ncd\re\nf");
  CHECK(lines.segment(1, 1, 1, 2) == "b");
  CHECK(lines.segment(1, 1, 3, 1) == "b\r\ncd\re");
  CHECK(lines.segment(4, 0, 4, 1) == "f");
  CHECK(lines.segment(1, 0, 1, 4) == "ab\r\n");
  // Outside the text or backwards: nothing.
  CHECK_FALSE(lines.segment(1, 0, 1, 5).has_value());
  CHECK_FALSE(lines.segment(5, 0, 5, 0).has_value());
  CHECK_FALSE(lines.segment(0, 0, 1, 0).has_value());
  CHECK_FALSE(lines.segment(2, 1, 2, 0).has_value());
  CHECK_FALSE(lines.segment(1, -1, 1, 0).has_value());
}

TEST_CASE("parser: line end falls back to the start line when the host gives none") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  PyRef function = first_statement("def f():\n    pass\n");
  // With end_lineno set to None, the record's line_end copies line_start, which is 1 here.
  REQUIRE(PyObject_SetAttrString(function.get(), "end_lineno", Py_None) == 0);
  p::ModuleTables tables;
  const p::SourceLines source("def f():\n    pass\n");
  auto d = p::extract_function_definition(ast, function.get(), "", false, tables, source);
  REQUIRE(d.has_value());
  CHECK(d->line_start == 1);
  CHECK(d->line_end == 1);

  // A definition without a readable name fails the extraction.
  REQUIRE(PyObject_DelAttrString(function.get(), "name") == 0);
  auto broken = p::extract_function_definition(ast, function.get(), "", false, tables, source);
  REQUIRE_FALSE(broken.has_value());
  // The error text chains the quoted, empty file name, the attribute that could not be read and
  // the host exception, and the pending Python error is cleared.
  CHECK(broken.error().message() ==
        "Failed to parse Python file '': Failed to get attribute 'name': AttributeError: 'FunctionDef' object has no "
        "attribute 'name'");
  CHECK_FALSE(PyErr_Occurred());
}

TEST_CASE("parser: constant names and docstring trimming") {
  // is_constant_name accepts names of uppercase letters and underscores, "_" and "__" included; a
  // digit, a lowercase letter or an empty name rejects it. Multibyte UTF-8 names are judged by the
  // characters they encode, and the table expects both outcomes.
  const std::pair<const char*, bool> names[] = {
      {"MAX_SIZE", true}, {"_", true},     {"__", true},    {"MAX_2", false}, {"Max", false},
      {"", false},        {"\xC3\x84", true}, {"\xE2\x85\xA0", true} /* Roman numeral one */, {"\xE4\xB8\xAD", false},
  };
  for (const auto& [name, expected] : names) {
    CAPTURE(std::string(name));
    CHECK(p::is_constant_name(name) == expected);
  }
  // trim_unicode_space strips space from both ends, multibyte sequences included, and input made
  // only of space becomes an empty string rather than failing.
  CHECK(p::trim_unicode_space("\xE3\x80\x80\t doc \xC2\xA0\n") == "doc");
  CHECK(p::trim_unicode_space(" \n ") == "");
}
