/*
 * Checks the call extraction of the parser by parsing small sources with parse_source and
 * comparing each recorded call, turned into a string of caller, callee, line and flags, in the
 * order the parser recorded them. The cases pin which parts of a function are walked and in what
 * order: try handlers after finally, for-else skipped but while-else walked, dict keys,
 * comprehension sources, keyword and starred arguments, nested definitions and module-level code
 * all left out. A second test checks dotted_name on called expressions and the suffix rule of
 * callee_matches.
 */
#include "atlas/parser/calls.hpp"

#include <vector>

#include "parser_test_support.hpp"

using namespace parser_test;
namespace p = kolma::atlas::parser;

namespace {
// caller>callee:line plus " await" / " method" flags, for readable diffs.
std::vector<std::string> describe(const std::vector<kolma::atlas::ParsedCall>& calls) {
  // The flags are appended in a fixed order, so a call with both reads "… await method".
  std::vector<std::string> out;
  for (const auto& c : calls) {
    out.push_back(c.caller + ">" + c.callee + ":" + std::to_string(c.line) + (c.is_async ? " await" : "") +
                  (c.is_method ? " method" : ""));
  }
  return out;
}
}  // namespace

TEST_CASE("parser: call sites, their callers and their order") {
  Gil gil;
  struct Case {
    const char* source;
    std::vector<std::string> calls;
  };
  // Callers carry their enclosing class names ("Outer.Inner.run"), and only the awaited call
  // itself gets the await flag, not the calls in its arguments.
  const Case cases[] = {
      {"def f():\n    g()\n", {"f>g:2"}},
      {"class Service:\n    def save(self):\n        self.store.put(1)\n", {"Service.save>self.store.put:3 method"}},
      {"class Outer:\n    class Inner:\n        def run(self):\n            go()\n", {"Outer.Inner.run>go:4"}},
      {"async def f(url):\n    return await client.get(url)\n", {"f>client.get:2 await method"}},
      {"async def f():\n    await asyncio.gather(a(), b())\n    await x.y\n",
       {"f>asyncio.gather:2 await method", "f>a:2", "f>b:2"}},
      // pre-order: a call before the calls in its arguments
      {"def f(): return a(b(c()))\n", {"f>a:1", "f>b:1", "f>c:1"}},
      {"def f():\n    def inner():\n        h()\n    class K:\n        def m(self): k()\n", {}},
      {"@deco(x())\ndef f(a=d()):\n    f(key=g())\n    f(*g())\n", {"f>f:3", "f>f:4"}},
      {"def f():\n    for i in items():\n        pass\n    else:\n        done()\n", {"f>items:2"}},
      {"def f():\n    while check():\n        pass\n    else:\n        done()\n", {"f>check:2", "f>done:5"}},
      {"def f():\n    try:\n        a()\n    except E:\n        b()\n    else:\n        e()\n    finally:\n        c()\n",
       {"f>a:3", "f>e:7", "f>c:9", "f>b:5"}},
      {"def f():\n    x = {k(): v()}\n", {"f>v:2"}},
      {"app = FastAPI()\nif x:\n    setup()\n", {}},
      {"def f():\n    return\n    raise\n    x: int\n", {}},
      // the called expression is never walked
      {"def f():\n    a().b()\n    f(x)(y)\n", {"f>b:2 method"}},
      {"def f():\n    super().__init__()\n    items[0].upper()\n    os.path.join(a)\n",
       {"f>__init__:2 method", "f>upper:3 method", "f>os.path.join:4 method"}},
      {"def f():\n    with open(p) as fh, lock():\n        fh.read()\n", {"f>open:2", "f>lock:2", "f>fh.read:3 method"}},
      {"def f():\n    y = a() if b() else not c() or d() < e()\n",
       {"f>b:2", "f>a:2", "f>c:2", "f>d:2", "f>e:2"}},
      {"def f():\n    [g(x) for x in h()]\n    {i: j() for i in k()}\n    (m(), [n()], {o()})\n",
       {"f>g:2", "f>j:3", "f>m:4", "f>n:4", "f>o:4"}},
      {"def f():\n    x += g()\n    assert g()\n    del a[g()]\n    lambda: g()\n    y = f'{g()}'\n", {}},
      {"def f():\n    print(\n        1)\n", {"f>print:2"}},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.source));
    auto parsed = parse_source(c.source);
    // The expected vectors are ordered, so a change in walking order fails even when the same
    // calls are found.
    CHECK(describe(parsed.calls) == c.calls);
  }
}

TEST_CASE("parser: dotted names of called expressions") {
  Gil gil;
  PyRef module = import_ast();
  Ast ast(module.get());
  struct Case {
    const char* source;
    const char* text;
    bool is_attribute;
  };
  // Only the trailing attribute chain after a call or subscript is kept ("a().b.c" gives "b.c"); a
  // callee with no name chain, such as a lambda or a call, gives empty text.
  const Case cases[] = {
      {"print", "print", false},       {"self.save", "self.save", true},     {"os.path.join", "os.path.join", true},
      {"super().__init__", "__init__", true}, {"items[0].upper", "upper", true}, {"a().b.c", "b.c", true},
      {"(lambda: 0)", "", false},       {"f()", "", false},
  };
  for (const auto& c : cases) {
    CAPTURE(std::string(c.source));
    PyRef node = host_parse(c.source, "eval");
    auto name = p::dotted_name(ast, node.get());
    REQUIRE(name.has_value());
    CHECK(name->text == c.text);
    CHECK(name->is_attribute == c.is_attribute);
  }
  // A dotted callee matches when its last segment equals the name, so "MyDepends" does not match
  // "Depends".
  CHECK(p::callee_matches("fastapi.Depends", "Depends"));
  CHECK(p::callee_matches("Depends", "Depends"));
  CHECK_FALSE(p::callee_matches("MyDepends", "Depends"));
}
