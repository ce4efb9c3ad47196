/*
 * Checks expression_text, which renders a type-like expression node parsed by host_parse in eval
 * mode back into text, and how it reports nodes whose attributes were removed or replaced after
 * parsing. A failure comes back as an error whose message carries the host exception, with no
 * Python error left pending.
 */
#include "atlas/parser/expression_text.hpp"

#include "parser_test_support.hpp"

using namespace parser_test;
using kolma::atlas::parser::expression_text;

// Names, attributes, subscripts and string constants render; other constants, calls, lists,
// lambdas and tuples render empty but keep their slot, so any binary operator prints as " | "
// between its sides and "Literal['a', 1]" gives "Literal[a, ]".
TEST_CASE("parser: expression text of type-like expressions") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  struct Case {
    const char* source;
    const char* text;
  };
  const Case cases[] = {
      {"User", "User"},
      {"models.User", "models.User"},
      {"typing.List[models.Item]", "typing.List[models.Item]"},
      {"Optional[User]", "Optional[User]"},
      {"dict[str, list[int]]", "dict[str, list[int]]"},
      {"'User'", "User"},
      {"3", ""},
      {"None", ""},
      // empty parts keep their place, only an attribute drops an empty base
      {"User | None", "User | "},
      {"None | User", " | User"},
      {"list[int] + 1", "list[int] | "},
      {"Literal['a', 1]", "Literal[a, ]"},
      {"Tuple[int, 3]", "Tuple[int, ]"},
      {"get_model().Item", "Item"},
      {"x[0].Item", "x[].Item"},  // a subscript base has text of its own
      {"make()[int]", "[int]"},
      {"make()", ""},
      {"[int]", ""},
      {"lambda: int", ""},
      {"(int, str)", ""},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.source));
    PyRef node = host_parse(c.source, "eval");
    auto text = expression_text(ast, node.get());
    REQUIRE(text.has_value());
    CHECK(*text == c.text);
  }
}

TEST_CASE("parser: expression text reports unreadable parts of a subscript") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  PyRef node = host_parse("List[int]", "eval");
  REQUIRE(PyObject_DelAttrString(node.get(), "slice") == 0);
  auto text = expression_text(ast, node.get());
  REQUIRE_FALSE(text.has_value());
  CHECK(text.error().message() ==
        "Failed to parse Python file '': AttributeError: 'Subscript' object has no attribute 'slice'");
  CHECK_FALSE(PyErr_Occurred());

  PyRef tuple_slice = host_parse("Dict[str, int]", "eval");
  PyRef slice(PyObject_GetAttrString(tuple_slice.get(), "slice"));
  PyRef not_a_list(Py_BuildValue("(ss)", "a", "b"));
  // Replacing the tuple slice's elts with a Python tuple makes the element read fail with a
  // TypeError, because a list is required there.
  REQUIRE(PyObject_SetAttrString(slice.get(), "elts", not_a_list.get()) == 0);
  auto bad = expression_text(ast, tuple_slice.get());
  REQUIRE_FALSE(bad.has_value());
  CHECK(bad.error().message() == "Failed to parse Python file '': TypeError: 'tuple' object is not a list");
}
