/*
 * Checks the JSON text produced by summarize_pydantic_fields and summarize_pydantic_validators.
 * summarize wraps a body under class M(BaseModel), takes the first statement as the class node and
 * runs both summaries, requiring each call to succeed; an empty optional means the class had
 * nothing to summarise.
 */
#include "atlas/parser/pydantic.hpp"

#include "parser_test_support.hpp"

using namespace parser_test;
namespace p = kolma::atlas::parser;

namespace {
struct Summaries {
  std::optional<std::string> fields, validators;
};
Summaries summarize(const std::string& class_body) {
  PyRef module = import_ast();
  Ast ast(module.get());
  PyRef node = first_statement("class M(BaseModel):\n" + class_body);
  auto fields = p::summarize_pydantic_fields(ast, node.get());
  REQUIRE(fields.has_value());
  auto validators = p::summarize_pydantic_validators(ast, node.get());
  REQUIRE(validators.has_value());
  return {*fields, *validators};
}
}  // namespace

TEST_CASE("parser: pydantic field summaries, byte for byte") {
  Gil gil;
  struct Case {
    const char* body;
    std::optional<std::string> fields;
  };
  const std::optional<std::string> none;
  // Fields are annotated assignments directly in the class body, sorted by name bytes with ties
  // kept in source order; has_default is set by any value, None included. type_expr is the
  // expression text, or null when that text is empty as for make(); a target like self.y records
  // its attribute name; unannotated assignments and fields under if are ignored.
  const Case cases[] = {
      {"    id: int\n    email: str = ''\n",
       R"([{"name":"email","type_expr":"str","has_default":true},{"name":"id","type_expr":"int","has_default":false}])"},
      // byte order: upper case first, a prefix before its extensions; equal names keep source order
      {"    zeta: int\n    Alpha: str\n    beta: float = 1.0\n    be: int\n    beta: str\n",
       R"([{"name":"Alpha","type_expr":"str","has_default":false},{"name":"be","type_expr":"int","has_default":false},)"
       R"({"name":"beta","type_expr":"float","has_default":true},{"name":"beta","type_expr":"str","has_default":false},)"
       R"({"name":"zeta","type_expr":"int","has_default":false}])"},
      {"    x: int = None\n    y = 5\n    model_config = ConfigDict(extra='forbid')\n",
       R"([{"name":"x","type_expr":"int","has_default":true}])"},
      {"    x: ClassVar[int] = 0\n    _private: int\n",
       R"([{"name":"_private","type_expr":"int","has_default":false},{"name":"x","type_expr":"ClassVar[int]","has_default":true}])"},
      {"    x: make()\n    self.y: Optional[int]\n",
       R"([{"name":"x","type_expr":null,"has_default":false},{"name":"y","type_expr":"Optional[int]","has_default":false}])"},
      {"    caf\xC3\xA9: 'q\"uo\\\\te'\n",
       "[{\"name\":\"caf\xC3\xA9\",\"type_expr\":\"q\\\"uo\\\\te\",\"has_default\":false}]"},
      {"    x: '\\x01\\x7f/\\t\\n'\n", "[{\"name\":\"x\",\"type_expr\":\"\\u0001\x7f/\\t\\n\",\"has_default\":false}]"},
      {"    pass\n", none},
      {"    if x:\n        y: int\n", none},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.body));
    CHECK(summarize(c.body).fields == c.fields);
  }
}

TEST_CASE("parser: pydantic validator summaries, byte for byte") {
  Gil gil;
  struct Case {
    const char* body;
    std::optional<std::string> validators;
  };
  const std::optional<std::string> none;
  // Recognised decorators are validator, field_validator and model_validator, bare, called or
  // dotted; root_validator adds nothing. fields keeps only string-literal arguments, sorted, and
  // mode only a literal mode keyword, so FIELD_NAME, 3 and mode=MODE drop out. Records sort by
  // name, kind, then mode with absent first, otherwise keeping decorator order; an async def
  // counts, and a class without validators gives none.
  const Case cases[] = {
      {"    @field_validator('b', 'a', mode='before')\n    def check(cls, v): pass\n",
       R"([{"name":"check","kind":"field_validator","fields":["a","b"],"mode":"before"}])"},
      {"    @validator('x', pre=True)\n    def a(cls, v): pass\n"
       "    @model_validator(mode='after')\n    def b(self): pass\n"
       "    @field_validator\n    def c(cls, v): pass\n"
       "    @pydantic.field_validator('x')\n    def d(cls, v): pass\n"
       "    @root_validator\n    @classmethod\n    def e(cls, v): pass\n"
       "    @field_validator(FIELD_NAME, 'z', 3)\n    async def f(cls, v): pass\n",
       R"([{"name":"a","kind":"validator","fields":["x"],"mode":null},)"
       R"({"name":"b","kind":"model_validator","fields":[],"mode":"after"},)"
       R"({"name":"c","kind":"field_validator","fields":[],"mode":null},)"
       R"({"name":"d","kind":"field_validator","fields":["x"],"mode":null},)"
       R"({"name":"f","kind":"field_validator","fields":["z"],"mode":null}])"},
      // two decorators on one method: two records, in decorator order
      {"    @field_validator('y')\n    @field_validator('x')\n    def check(cls, v): pass\n",
       R"([{"name":"check","kind":"field_validator","fields":["y"],"mode":null},)"
       R"({"name":"check","kind":"field_validator","fields":["x"],"mode":null}])"},
      // order by name, then kind, then mode with an absent mode first
      {"    @validator('x')\n    def b_check(cls, v): pass\n"
       "    @field_validator('x', mode='wrap')\n    @field_validator('x')\n    @field_validator('x', mode='after')\n"
       "    def a_check(cls, v): pass\n",
       R"([{"name":"a_check","kind":"field_validator","fields":["x"],"mode":null},)"
       R"({"name":"a_check","kind":"field_validator","fields":["x"],"mode":"after"},)"
       R"({"name":"a_check","kind":"field_validator","fields":["x"],"mode":"wrap"},)"
       R"({"name":"b_check","kind":"validator","fields":["x"],"mode":null}])"},
      {"    @field_validator('x', mode=MODE)\n    def c(cls, v): pass\n",
       R"([{"name":"c","kind":"field_validator","fields":["x"],"mode":null}])"},
      {"    def plain(self): pass\n", none},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.body));
    CHECK(summarize(c.body).validators == c.validators);
  }
}
