/*
 * Checks the parser's access layer over host ast nodes against the embedded interpreter's own
 * behaviour. Each test takes the Gil, imports the host ast module and wraps it in Ast, whose n
 * table supplies the attribute names passed to the readers. expression_repr output is compared
 * with ast.dump, both on hand-written expressions and on annotations and defaults collected from
 * host library modules. The attribute readers and take_error_text are checked for their exact
 * error text and for leaving no host exception pending afterwards.
 */
#include "atlas/parser/ast_access.hpp"

#include "parser_test_support.hpp"

using namespace parser_test;
namespace p = kolma::atlas::parser;

namespace {
// The call goes through the host's own ast.dump; REQUIRE fails the test if it raised, and the
// UTF-8 text is copied into the returned string while text still holds the Python object.
std::string host_dump(PyObject* node) {
  PyRef ast = import_ast();
  PyRef text(PyObject_CallMethod(ast.get(), "dump", "O", node));
  REQUIRE(text);
  return PyUnicode_AsUTF8(text.get());
}
}  // namespace

TEST_CASE("parser: node text is the host's constructor form, never an address") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  // The sources cover lambdas with every argument kind, nested containers with bytes, Ellipsis and
  // None, an f-string with conversion and format spec, an async comprehension, a complex literal
  // and a string with a lone surrogate, which has no direct UTF-8 form.
  const char* sources[] = {
      "x",
      "Optional[models.User]",
      "Annotated[User, Depends(get_user)]",
      "Depends(get_db, use_cache=False)",
      "lambda a, *b, c=1, **d: (a, b)",
      "{'k': [1, 2.5, b'x', ..., None, True]}",
      "f'{x!r:>10}'",
      "[y async for y in z if y]",
      "a if b else -c",
      "'caf\\u00e9 \\ud800'",
      "1j",
  };
  for (const char* source : sources) {
    CAPTURE(std::string(source));
    PyRef node = host_parse(source, "eval");
    auto text = p::expression_repr(ast, node.get());
    REQUIRE(text.has_value());
    CHECK(*text == host_dump(node.get()));
    // A default Python object repr would embed an address; the text must never contain one.
    CHECK(text->find(" object at 0x") == std::string::npos);
  }
  PyRef name = host_parse("x", "eval");
  CHECK(*p::expression_repr(ast, name.get()) == "Name(id='x', ctx=Load())");
}

TEST_CASE("parser: attribute reads report the host's reason and leave no exception behind") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  PyRef name = host_parse("x", "eval");
  PyRef constant = host_parse("7", "eval");

  // With no file involved the messages carry an empty file name, and the host's AttributeError
  // text is appended after the attribute name.
  auto missing = p::string_attr(name.get(), ast.n.attr);
  REQUIRE_FALSE(missing.has_value());
  CHECK(missing.error().message() ==
        "Failed to parse Python file '': Failed to get attribute 'attr': AttributeError: 'Name' object has no "
        "attribute 'attr'");
  // The constant's value is the int 7, so reading it as a string fails.
  auto not_text = p::string_attr(constant.get(), ast.n.value);
  REQUIRE_FALSE(not_text.has_value());
  CHECK(not_text.error().message().starts_with("Failed to parse Python file '': Failed to extract string from 'value': "));
  // Name.id is a str, so reading it as an int fails with the host's TypeError text.
  auto not_int = p::int_attr(name.get(), ast.n.id);
  REQUIRE_FALSE(not_int.has_value());
  CHECK(not_int.error().message().starts_with("Failed to parse Python file '': Failed to extract int from 'id': TypeError"));
  CHECK(*p::int_attr(constant.get(), ast.n.lineno) == 1);
  CHECK(*p::string_attr(name.get(), ast.n.id) == "x");
  // name_id on a Constant node yields no value instead of a name.
  CHECK_FALSE(p::name_id(ast, constant.get()).has_value());
  // None of the failed reads above may leave the host error indicator set.
  CHECK_FALSE(PyErr_Occurred());

  // Only lists are walked; a tuple walks as nothing.
  PyRef tuple(Py_BuildValue("(ii)", 1, 2));
  CHECK(p::list_items(tuple.get()).empty());
}

TEST_CASE("parser: host exception text") {
  Gil gil;
  // With no pending exception, the text reports the host SystemError about fetching an exception
  // that was never set.
  CHECK(p::take_error_text() == "SystemError: attempted to fetch exception but none was set");
  PyErr_SetString(PyExc_ValueError, "bad value");
  CHECK(p::take_error_text() == "ValueError: bad value");
  CHECK_FALSE(PyErr_Occurred());

  // An exception whose str() itself raises.
  PyRef globals(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef done(PyRun_String(
      "class Odd(Exception):\n    def __str__(self):\n        raise RuntimeError('no')\nerr = Odd()\n",
      Py_file_input, globals.get(), globals.get()));
  REQUIRE(done);
  PyObject* err = PyDict_GetItemString(globals.get(), "err");
  // The Odd instance is raised as the current exception; its __str__ raises again, so the text
  // keeps the type name with a fixed placeholder and both exceptions are cleared.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err)), err);
  CHECK(p::take_error_text() == "Odd: <exception str() failed>");
  CHECK_FALSE(PyErr_Occurred());
}

TEST_CASE("parser: node text matches ast.dump on the annotations and defaults of real modules") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  // The host's own library modules give a wide spread of real annotations and defaults.
  PyRef globals(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef done(PyRun_String(
      "import ast, inspect, dataclasses, functools, typing, argparse\n"
      "nodes, dumps = [], []\n"
      "for m in (ast, dataclasses, functools, typing, argparse):\n"
      "    for fn in ast.walk(ast.parse(inspect.getsource(m))):\n"
      "        if isinstance(fn, (ast.FunctionDef, ast.AsyncFunctionDef)):\n"
      "            a = fn.args\n"
      "            for n in [x.annotation for x in a.posonlyargs + a.args + a.kwonlyargs] + a.defaults + a.kw_defaults:\n"
      "                if n is not None:\n"
      "                    nodes.append(n); dumps.append(ast.dump(n))\n",
      Py_file_input, globals.get(), globals.get()));
  // The traceback is printed before REQUIRE fails, since otherwise the cause of a failed script
  // would be lost.
  if (!done) PyErr_Print();
  REQUIRE(done);
  PyObject* nodes = PyDict_GetItemString(globals.get(), "nodes");
  PyObject* dumps = PyDict_GetItemString(globals.get(), "dumps");
  // Over 200 collected nodes make sure the comparison covers a wide spread of node kinds.
  REQUIRE(PyList_GET_SIZE(nodes) > 200);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes); ++i) {
    // PyList_GET_ITEM returns borrowed references; globals keeps both lists, and so every node,
    // alive through the loop.
    auto text = p::expression_repr(ast, PyList_GET_ITEM(nodes, i));
    REQUIRE(text.has_value());
    CHECK(*text == std::string(PyUnicode_AsUTF8(PyList_GET_ITEM(dumps, i))));
  }
}
