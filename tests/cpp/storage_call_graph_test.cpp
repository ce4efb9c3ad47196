// Caller walks over the reverse call index.
#include <doctest/doctest.h>

#include <algorithm>
#include <set>

#include "atlas/call_graph.hpp"

using kolma::atlas::CallEdge;
using kolma::atlas::CallGraph;
using kolma::atlas::CallType;

namespace {

// Edges written "caller>callee".
CallGraph graph_of(std::initializer_list<std::string_view> edges) {
  // Each edge gets the next line number, so an edge listed twice, such as a>x, becomes two call
  // sites rather than one.
  CallGraph g;
  uint32_t line = 0;
  for (std::string_view e : edges) {
    const auto sep = e.find('>');
    g.add(CallEdge{std::string(e.substr(0, sep)), std::string(e.substr(sep + 1)), "m.py", ++line, CallType::Direct});
  }
  return g;
}

// A set drops order and duplicates, so the checks compare which names came back, not the order
// they came in.
std::set<std::string> as_set(const auto& names) { return {names.begin(), names.end()}; }

}  // namespace

TEST_CASE("storage: direct callers are the exact key's set") {
  // c calls pkg.x, which neither x nor pkg matches, because lookup takes the exact key with case
  // included. An empty map has no callers at all.
  const auto g = graph_of({"a>x", "b>x", "a>x", "c>pkg.x"});
  auto callers = kolma::atlas::direct_callers(g.caller_map, "x");
  CHECK(callers.size() == 2);  // two call sites from a, listed once
  CHECK(as_set(callers) == std::set<std::string>{"a", "b"});
  CHECK(kolma::atlas::direct_callers(g.caller_map, "pkg").empty());
  CHECK(kolma::atlas::direct_callers(g.caller_map, "X").empty());
  CHECK(kolma::atlas::direct_callers({}, "x").empty());
}

TEST_CASE("storage: transitive callers walk breadth first within the depth") {
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> edges;
    std::string start;
    uint32_t depth;
    std::vector<std::set<std::string>> levels;  // expected names, distance by distance
  };
  // In 'shortest distance wins', c calls a both directly and through b, so c appears only at
  // distance 1. In the cycle, a's caller c is at distance 1, b at distance 2, and b's caller a is
  // the start, which is left out.
  const Case cases[] = {
      {"chain, depth 2", {"d>c", "c>b", "b>a"}, "a", 2, {{"b"}, {"c"}}},
      {"chain, depth 3", {"d>c", "c>b", "b>a"}, "a", 3, {{"b"}, {"c"}, {"d"}}},
      {"depth 1 is the direct callers", {"d>c", "c>a", "b>a"}, "a", 1, {{"b", "c"}}},
      {"depth 0 is nothing", {"b>a"}, "a", 0, {}},
      {"cycle never lists the start", {"a>b", "b>c", "c>a"}, "a", 10, {{"c"}, {"b"}}},
      {"self call", {"a>a", "b>a"}, "a", 5, {{"b"}}},
      {"shortest distance wins", {"b>a", "c>b", "c>a", "d>c"}, "a", 10, {{"b", "c"}, {"d"}}},
      {"unknown name", {"b>a"}, "z", 10, {}},
      {"empty graph", {}, "a", 10, {}},
  };
  for (const auto& c : cases) {
    CAPTURE(c.name);
    const auto g = graph_of(c.edges);
    kolma::atlas::InterruptCheck check{"test"};
    const auto got = kolma::atlas::transitive_callers(g.caller_map, c.start, c.depth, check).value();
    std::size_t expected_total = 0;
    for (const auto& level : c.levels) expected_total += level.size();
    REQUIRE(got.size() == expected_total);
    // Within one distance the order is the set's; across distances it is fixed.
    std::size_t at = 0;
    for (const auto& level : c.levels) {
      CHECK(as_set(std::vector<std::string>(got.begin() + at, got.begin() + at + level.size())) == level);
      at += level.size();
    }
  }
}
