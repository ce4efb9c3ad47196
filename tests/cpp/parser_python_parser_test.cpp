/*
 * Tests the Python parser end to end. Most cases write a snippet to a temporary file, parse it
 * through PythonParser, and compare what comes back: imports rendered as strings, hashes, line
 * counts, definitions and calls, or the error value and its message. The line-end helpers and
 * syntax_error_line are checked directly on strings. Most tests hold the interpreter lock through
 * Gil for their whole body, and one lets a worker thread parse without it. Several tests also
 * check that no Python error is left pending and that no syntax node survives a parse.
 */
#include "atlas/parser/python_parser.hpp"

#include <thread>
#include <vector>

#include "atlas/line_ends.hpp"
#include "parser_test_support.hpp"

using namespace parser_test;
using kolma::atlas::AtlasError;
using kolma::atlas::ParsedImport;
using kolma::atlas::PythonParser;

namespace {
std::string describe(const ParsedImport& i) {
  std::string names;
  // The comma is added only between names, so an empty name list renders as "[]".
  for (const auto& n : i.names) names += (names.empty() ? "" : ",") + n;
  return i.module + " [" + names + "]" + (i.alias ? " as " + *i.alias : "") + " line " + std::to_string(i.line) +
         " level " + std::to_string(i.level) + (i.is_relative ? " relative" : "") + (i.is_wildcard ? " wildcard" : "");
}
// Keeps the parser's order, so comparing against the expected vector also checks that the imports
// are reported in order.
std::vector<std::string> describe(const std::vector<ParsedImport>& imports) {
  std::vector<std::string> out;
  for (const auto& i : imports) out.push_back(describe(i));
  return out;
}
}  // namespace

TEST_CASE("parser: imports of the module body") {
  Gil gil;
  struct Case {
    const char* source;
    std::vector<std::string> imports;
  };
  const Case cases[] = {
      {"import os, sys as system\n", {"os [] line 1 level 0", "sys [] as system line 1 level 0"}},
      {"import a.b as c\n", {"a.b [] as c line 1 level 0"}},
      {"from . import a, b as c\n", {" [a,b] line 1 level 1 relative"}},
      {"from ..pkg.mod import x\n", {"pkg.mod [x] line 1 level 2 relative"}},
      {"from pkg import *\n", {"pkg [] line 1 level 0 wildcard"}},
      {"\n\nfrom pkg import (x,\n    y)\n", {"pkg [x,y] line 3 level 0"}},
      {"if TYPE_CHECKING:\n    import typing\ntry:\n    import json\nexcept ImportError:\n    pass\n"
       "def f():\n    import os\n",
       {}},
  };
  for (const auto& c : cases) {
    // Attaches the source to any failing check so the failing case can be told apart.
    CAPTURE(std::string(c.source));
    CHECK(describe(parse_source(c.source).imports) == c.imports);
  }
}

TEST_CASE("parser: content hash and line count") {
  Gil gil;
  auto empty = parse_source("");
  // Each content has a fixed 64-hex-digit hash, and even an empty file gets one. A first parse is
  // never marked from_cache.
  CHECK(empty.content_hash == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  CHECK(empty.line_count == 0);
  CHECK(empty.definitions.empty());
  CHECK(empty.imports.empty());
  CHECK(empty.calls.empty());
  CHECK_FALSE(empty.from_cache);
  CHECK(parse_source("x = 1\n").content_hash == "9e26bf369911c45c243c684147b23fc9e1dcfcf257d299a1c632016a6fcd33f4");

  const std::pair<const char*, uint32_t> counts[] = {
      {"", 0}, {"x", 1}, {"x\n", 1}, {"x\ny", 2}, {"\n\n", 2}, {"x\r\ny\r\n", 2}, {"x\n\n", 2}, {"x\n\ny", 3},
      // A lone "\r" ends a line too, as it does for the host's parser.
      {"x\ry", 2}, {"x\r", 1}, {"x\r\r\ny", 3}, {"\r\n\r", 2},
  };
  for (const auto& [text, lines] : counts) {
    CAPTURE(std::string(text));
    CHECK(kolma::atlas::count_lines(text) == lines);
  }
  // The first line end at any offset, whole words of text before it or not.
  for (std::size_t at = 0; at < 20; ++at) {
    for (const char end : {'\n', '\r'}) {
      std::string text(20, 'x');
      // Exactly one byte of the buffer is a line end, so the result must point at that offset and
      // nowhere else.
      text[at] = end;
      CAPTURE(at);
      CHECK(kolma::atlas::find_line_end(text.data(), text.data() + text.size()) == text.data() + at);
    }
  }
  const std::string none(20, 'x');
  // With no line end at all, the result is the end pointer rather than null.
  CHECK(kolma::atlas::find_line_end(none.data(), none.data() + none.size()) == none.data() + none.size());
}

TEST_CASE("parser: a leading byte-order mark is read as Python reads it") {
  Gil gil;
  const auto parsed = parse_source("\xEF\xBB\xBF" "def marked():\n    return 1\n");
  REQUIRE(parsed.definitions.size() == 1);
  CHECK(parsed.definitions.front().name == "marked");
  CHECK(parsed.definitions.front().line_start == 1);
  CHECK(parsed.line_count == 2);
}

TEST_CASE("parser: line number of a host parse error") {
  const std::pair<const char*, uint32_t> cases[] = {
      {"SyntaxError: invalid syntax (<unknown>, line 7)", 7},
      {"SyntaxError: '(' was never closed (detected at line 12) (<unknown>, line 9)", 12},
      {"SyntaxError: source code string cannot contain null bytes", 0},
      {"ValueError: line x", 0},
      {"error at line 42", 0},  // digits running to the end are not taken
      {"line 4294967295)", 4294967295u},
      {"line 4294967296)", 0},
      {"line 007)", 7},
  };
  for (const auto& [text, line] : cases) {
    CAPTURE(std::string(text));
    CHECK(kolma::atlas::syntax_error_line(text) == line);
  }
}

// Syntax problems come back as AtlasError::Syntax with file, line and the host's message. Read
// failures come back as an error whose message carries the path and the reason.
TEST_CASE("parser: files that cannot be parsed") {
  Gil gil;
  TempDir dir;
  auto parser = PythonParser::create();
  REQUIRE(parser.has_value());

  SUBCASE("syntax error") {
    auto path = dir.write("bad.py", "x = 1\n\ndef f(:\n    pass\n");
    auto r = parser->parse_file(path);
    REQUIRE_FALSE(r.has_value());
    const auto* syntax = r.error().get_if<AtlasError::Syntax>();
    REQUIRE(syntax != nullptr);
    CHECK(syntax->line == 3);
    CHECK(syntax->file == path);
    CHECK(syntax->message == "SyntaxError: invalid syntax (<unknown>, line 3)");
  }
  SUBCASE("NUL byte") {
    // The explicit length 7 keeps the embedded NUL, which a plain C string would cut off.
    auto path = dir.write("nul.py", std::string_view("x = 1\0\n", 7));
    auto r = parser->parse_file(path);
    REQUIRE_FALSE(r.has_value());
    const auto* syntax = r.error().get_if<AtlasError::Syntax>();
    REQUIRE(syntax != nullptr);
    CHECK(syntax->message.find("null bytes") != std::string::npos);
    // The host's message carries no "line N)", so the line stays 0.
    CHECK(syntax->line == 0);
  }
  SUBCASE("not UTF-8, including encoded surrogates") {
    // Both byte strings are refused while the file is read, before the host parses anything, so
    // the message is a read failure.
    for (std::string_view bytes : {std::string_view("x = '\xff'\n"), std::string_view("\xed\xa0\x80 = 1\n")}) {
      // The same file name is reused on purpose, since writing truncates and replaces the previous
      // bytes.
      auto path = dir.write("latin.py", bytes);
      auto r = parser->parse_file(path);
      REQUIRE_FALSE(r.has_value());
      CHECK(r.error().message() ==
            "Failed to parse Python file '" + path.string() + "': Failed to read file: stream did not contain valid UTF-8");
    }
  }
  SUBCASE("missing file and directory") {
    auto missing = parser->parse_file(dir.path() / "missing.py");
    REQUIRE_FALSE(missing.has_value());
    CHECK(missing.error().message() == "Failed to parse Python file '" + (dir.path() / "missing.py").string() +
                                           "': Failed to read file: No such file or directory (os error 2)");
    // The directory itself is passed as the file path.
    auto directory = parser->parse_file(dir.path());
    REQUIRE_FALSE(directory.has_value());
    CHECK(directory.error().message().ends_with("Failed to read file: Is a directory (os error 21)"));
  }
  SUBCASE("nesting the host accepts but the walkers refuse") {
    // Under a raised recursion limit the host builds trees far deeper than
    // any walker may recurse; the parse must fail cleanly, not crash.
    PyRef sys(PyImport_ImportModule("sys"));
    // The old limit is saved and restored right after the parse, before any REQUIRE can end the
    // subcase, so the raised limit cannot leak into later tests.
    PyRef old_limit(PyObject_CallMethod(sys.get(), "getrecursionlimit", nullptr));
    PyRef set(PyObject_CallMethod(sys.get(), "setrecursionlimit", "i", 200000));
    REQUIRE(set);
    std::string source = "def f():\n    return g(a";
    // Because Python "+" is left-associative, 60000 terms build a BinOp chain about 60000 levels
    // deep.
    for (int i = 0; i < 60000; ++i) source += "+a";
    source += ")\n";
    auto path = dir.write("deep.py", source);
    auto r = parser->parse_file(path);
    PyRef restore(PyObject_CallMethod(sys.get(), "setrecursionlimit", "O", old_limit.get()));
    REQUIRE_FALSE(r.has_value());
    const std::string prefix = "Failed to parse Python file '" + path.string() + "': Syntax tree nested deeper than ";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's larger frames make the stack guard answer first.
    CHECK((r.error().message() == prefix + "4000 levels" ||
           r.error().message() == prefix + "the thread's stack allows"));
#else
    CHECK(r.error().message() == prefix + "4000 levels");
#endif
    // A refused parse must not leave a Python exception pending.
    CHECK_FALSE(PyErr_Occurred());
  }
  SUBCASE("nesting the host itself refuses") {
    // At the normal recursion limit, 5000 terms are too deep for the host's own parser. The host
    // raises RecursionError, and it is reported as a Syntax error.
    std::string source = "x = (a";
    for (int i = 0; i < 5000; ++i) source += "+a";
    source += ")\n";
    auto r = parser->parse_file(dir.write("deep.py", source));
    REQUIRE_FALSE(r.has_value());
    const auto* syntax = r.error().get_if<AtlasError::Syntax>();
    REQUIRE(syntax != nullptr);
    CHECK(syntax->message.starts_with("RecursionError: "));
  }
  // Runs after every subcase.
  CHECK_FALSE(PyErr_Occurred());
}

// At 2500 terms the nesting stays under the walkers' 4000-level bound. The walk must still reach
// the h() call after the deep argument, with calls reported in source order.
TEST_CASE("parser: deep but legal nesting is walked in full") {
  Gil gil;
  std::string source = "def f():\n    return g(a";
  for (int i = 0; i < 2500; ++i) source += "+a";
  source += ") + h()\n";
  auto parsed = parse_source(source);
  REQUIRE(parsed.calls.size() == 2);
  CHECK(parsed.calls[0].callee == "g");
  CHECK(parsed.calls[1].callee == "h");
}

// Entries are keyed by the path as spelled and checked against the content. A hit is marked
// from_cache and carries only the hash and line count, with definitions, imports and calls left
// empty.
TEST_CASE("parser: parse cache") {
  Gil gil;
  TempDir dir;
  auto parser = PythonParser::create();
  REQUIRE(parser.has_value());
  auto path = dir.write("mod.py", "import os\ndef f():\n    g()\n");

  auto first = parser->parse_file(path);
  REQUIRE(first.has_value());
  CHECK_FALSE(first->from_cache);
  CHECK(first->definitions.size() == 1);

  auto second = parser->parse_file(path);
  REQUIRE(second.has_value());
  CHECK(second->from_cache);
  CHECK(second->content_hash == first->content_hash);
  CHECK(second->line_count == 3);
  CHECK(second->definitions.empty());
  CHECK(second->imports.empty());
  CHECK(second->calls.empty());

  // The same file under another spelling of its path is a different entry.
  auto other_spelling = parser->parse_file(dir.path() / "." / "mod.py");
  REQUIRE(other_spelling.has_value());
  CHECK_FALSE(other_spelling->from_cache);

  // The rewrite changes the content, so the old entry no longer matches and a full parse runs. The
  // call after it then hits the new entry.
  dir.write("mod.py", "import os\ndef f():\n    g()\ndef h(): pass\n");
  auto changed = parser->parse_file(path);
  REQUIRE(changed.has_value());
  CHECK_FALSE(changed->from_cache);
  CHECK(changed->definitions.size() == 2);
  CHECK(parser->parse_file(path)->from_cache);

  // A failed parse leaves no entry: the same bad content is parsed again in full.
  dir.write("mod.py", "def f(:\n");
  CHECK_FALSE(parser->parse_file(path).has_value());
  // The second call fails the same way because nothing was cached by the first.
  CHECK_FALSE(parser->parse_file(path).has_value());

  // A fresh parser starts with an empty cache.
  dir.write("mod.py", "x = 1\n");
  REQUIRE(parser->parse_file(path).has_value());
  // The cache belongs to one parser instance and is not shared between instances.
  auto fresh = PythonParser::create();
  REQUIRE(fresh.has_value());
  CHECK_FALSE(fresh->parse_file(path)->from_cache);
}

TEST_CASE("parser: a thread without the interpreter lock can parse") {
  TempDir dir;
  auto path = dir.write("mod.py", "def f():\n    g()\n");
  // The worker writes the result and the main thread reads it only after join, which orders the
  // two accesses.
  std::optional<kolma::atlas::Result<kolma::atlas::ParsedFile>> result;
  {
    // The lock is released with Py_BEGIN_ALLOW_THREADS before the join. The worker, which starts
    // without the lock, must then take it itself inside create and parse_file, instead of waiting
    // forever on the joining thread.
    Gil gil;
    // Let the other thread run by giving the lock up while waiting.
    Py_BEGIN_ALLOW_THREADS
    std::thread worker([&] {
      auto parser = PythonParser::create();
      if (parser) result = parser->parse_file(path);
    });
    worker.join();
    Py_END_ALLOW_THREADS
  }
  REQUIRE(result.has_value());
  REQUIRE(result->has_value());
  CHECK((*result)->calls.size() == 1);
}

// Counts live ast.AST objects after a full collection, once before and once after parsing a good,
// a bad and a deep file. Every walker and every failure path must drop each node it referenced.
TEST_CASE("parser: no syntax node outlives a parse") {
  Gil gil;
  PyRef globals(PyDict_New());
  // The code run by PyRun_String needs __builtins__ in its globals to execute import.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef defined(PyRun_String("import ast, gc\n"
                             "def live():\n"
                             "    gc.collect()\n"
                             "    return sum(isinstance(o, ast.AST) for o in gc.get_objects())\n",
                             Py_file_input, globals.get(), globals.get()));
  REQUIRE(defined);
  // This is a borrowed reference, kept alive by globals for the whole test.
  PyObject* live = PyDict_GetItemString(globals.get(), "live");
  auto count = [&] {
    PyRef n(PyObject_CallNoArgs(live));
    REQUIRE(n);
    return PyLong_AsLong(n.get());
  };
  const long before = count();
  // Every walker and every failure road in one file set.
  TempDir dir;
  auto good = dir.write("good.py",
                        "import os\nfrom . import a\nX = 1\n"
                        "router = APIRouter(prefix='/r')\napp.include_router(router, prefix='/p')\n"
                        "Alias = Annotated[User, Depends(get_user)]\nscheme = OAuth2PasswordBearer('t')\n"
                        "class M(BaseModel):\n    '''Doc.'''\n    x: Optional[int] = None\n"
                        "    @field_validator('x', mode='before')\n    def v(cls, x): return x\n"
                        "@router.get('/i', response_model=List[M])\n"
                        "async def route(m: M, u: Alias, t: str = Depends(scheme), b: M = Body(embed=True), *a, **k):\n"
                        "    '''Route.'''\n    await client.get(f(x) for x in y)\n    yield g()\n");
  auto bad = dir.write("bad.py", "def f(:\n");
  std::string deep_source = "def f():\n    return g(a";
  // The 5000 chained attribute accesses nest deeply, and parsing this file is expected to fail.
  for (int i = 0; i < 5000; ++i) deep_source += ".b";
  deep_source += ")\n";
  auto deep = dir.write("deep.py", deep_source);
  {
    // The parser lives in its own block, so anything it holds is released before the second count.
    auto parser = PythonParser::create();
    REQUIRE(parser.has_value());
    REQUIRE(parser->parse_file(good).has_value());
    CHECK_FALSE(parser->parse_file(bad).has_value());
    CHECK_FALSE(parser->parse_file(deep).has_value());
  }
  CHECK(count() == before);
}

// Setting sys.modules["ast"] to None makes Python's import of ast fail. A new parser then cannot
// be created, and an existing one answers a cached file but fails an unseen one. Once ast is
// restored, the same parser parses the unseen file, so the failure is not remembered.
TEST_CASE("parser: host without an importable ast module") {
  Gil gil;
  TempDir dir;
  auto seen = dir.write("seen.py", "x = 1\n");
  auto unseen = dir.write("unseen.py", "y = 1\n");
  auto parser = PythonParser::create();
  REQUIRE(parser.has_value());
  REQUIRE(parser->parse_file(seen).has_value());

  PyObject* modules = PyImport_GetModuleDict();
  // The borrowed module is kept alive by the PyRef while its slot in sys.modules holds None.
  PyRef saved = PyRef::borrow(PyDict_GetItemString(modules, "ast"));
  REQUIRE(saved);
  REQUIRE(PyDict_SetItemString(modules, "ast", Py_None) == 0);
  const std::string reason = "ModuleNotFoundError: import of ast halted; None in sys.modules";
  auto created = PythonParser::create();
  auto cached = parser->parse_file(seen);  // answered without the host
  auto fresh = parser->parse_file(unseen);
  // The module is restored before any REQUIRE on the results, so a failed assertion cannot leave
  // ast blocked.
  REQUIRE(PyDict_SetItemString(modules, "ast", saved.get()) == 0);

  REQUIRE_FALSE(created.has_value());
  // No file is involved in create, so the path in the message is empty.
  CHECK(created.error().message() == "Failed to parse Python file '': Failed to import Python ast module: " + reason);
  REQUIRE(cached.has_value());
  CHECK(cached->from_cache);
  REQUIRE_FALSE(fresh.has_value());
  CHECK(fresh.error().message() == "Failed to parse Python file '" + unseen.string() + "': Failed to import ast: " + reason);
  CHECK_FALSE(PyErr_Occurred());
  CHECK(parser->parse_file(unseen).has_value());
}
