// The packed reverse call graph and the resolved calls built on it.
#include <doctest/doctest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis_fixture.hpp"
#include "atlas/analysis/caller_lists.hpp"
#include "atlas/analysis/resolved_calls.hpp"
#include "atlas/call_graph.hpp"

using namespace kolma::atlas;
using kolma::atlas::testing::art;

namespace {

std::vector<std::string> texts_of(const CallerLists& lists, const auto& names) {
  std::vector<std::string> out;
  for (CallerLists::Name n : names) out.emplace_back(lists.text(n));
  return out;
}

}  // namespace

TEST_CASE("caller lists: the same callers and walks, in the same order, as the CallerMap of the same edges") {
  std::mt19937 rng(20261216);
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 40; ++round) {
    CAPTURE(round);
    // Few names and many edges, so that names call themselves, cycles close
    // and the same edge repeats; a hub that a fifth of the calls go to has a
    // set large enough to be rehashed several times.
    const std::size_t name_count = 1 + below(round % 4 == 0 ? 400 : 30);
    const std::size_t edge_count = below(name_count * 6);
    CallGraph graph;
    for (std::size_t i = 0; i < edge_count; ++i) {
      const std::size_t callee = below(5) == 0 ? 0 : below(name_count);
      graph.add(CallEdge{"pkg.mod.caller_" + std::to_string(below(name_count)),
                         "pkg.mod.caller_" + std::to_string(callee), "pkg/mod.py", static_cast<uint32_t>(i),
                         CallType::Direct});
    }
    std::vector<std::string_view> callees;
    for (const CallEdge& e : graph.edges) callees.emplace_back(e.callee_qualified_name);
    InterruptCheck check{"test"};
    const CallerLists lists = CallerLists::build(graph.edges, callees, check).value();

    for (const auto& [callee, callers] : graph.caller_map) {
      CAPTURE(callee);
      const auto name = lists.find(callee);
      REQUIRE(name.has_value());
      CHECK(lists.text(*name) == callee);
      CHECK(texts_of(lists, lists.callers_of(*name)) == std::vector<std::string>(callers.begin(), callers.end()));
      for (uint32_t depth : {0u, 1u, 2u, 3u, 10u}) {
        CAPTURE(depth);
        const auto expected = transitive_callers(graph.caller_map, callee, depth, check).value();
        CHECK(texts_of(lists, lists.transitive_callers(*name, depth, check).value()) == expected);
      }
    }
    // A name that only calls is numbered and has no callers; an unknown one has no number.
    for (const auto& [caller, ignored] : graph.callee_map) {
      if (graph.caller_map.contains(caller)) continue;
      CHECK(lists.callers_of(lists.find(caller).value()).empty());
    }
    CHECK_FALSE(lists.find("pkg.mod.caller_").has_value());
    CHECK_FALSE(lists.find("").has_value());
  }
}

TEST_CASE("resolved calls: callers under resolved names, each caller's first file, the endpoints that take part") {
  std::vector<Artifact> arts = {
      art("app.api:read_order", ArtifactKind::Endpoint),  art("app.api:idle", ArtifactKind::Endpoint),
      art("app.orders:Service", ArtifactKind::Class),     art("app.orders:Service.get", ArtifactKind::Method),
      art("app.orders:Service.load", ArtifactKind::Method), art("app.api:helper"),
      art("app.api:read_order", ArtifactKind::Endpoint),  // a second definition of the same name
  };
  arts.back().line_start = 30;
  auto calls = std::make_shared<CallGraph>();
  // Rows as stored: by caller, then line. app.api.helper is first met as a
  // callee in a.py, but its own calls are in app/api.py.
  calls->add(CallEdge{"a.main", "app.api.helper", "a.py", 1, CallType::Direct});
  calls->add(CallEdge{"app.api.helper", "svc.get", "app/api.py", 2, CallType::Method});
  calls->add(CallEdge{"app.api.read_order", "helper", "app/api.py", 5, CallType::Direct});
  calls->add(CallEdge{"app.api.read_order", "helper", "app/api_copy.py", 9, CallType::Direct});
  calls->add(CallEdge{"app.orders.Service.load", "self.get", "app/orders.py", 3, CallType::Method});
  calls->add(CallEdge{"app.orders.Service.load", "unknown.thing", "app/orders.py", 4, CallType::Method});
  const auto resolved = ResolvedCalls::build(calls, std::make_shared<const std::vector<Artifact>>(arts)).value();
  const CallerLists& graph = resolved->callers();

  using Names = std::set<std::string>;
  auto callers = [&](std::string_view callee) {
    const auto name = graph.find(callee);
    if (!name) return Names{"<not numbered>"};
    const auto texts = texts_of(graph, graph.callers_of(*name));
    CHECK(texts.size() == Names(texts.begin(), texts.end()).size());
    return Names(texts.begin(), texts.end());
  };
  CHECK(callers("app.api.helper") == Names{"app.api.read_order", "a.main"});
  CHECK(callers("app.orders.Service.get") == Names{"app.orders.Service.load", "app.api.helper"});
  CHECK(callers("unknown.thing") == Names{"app.orders.Service.load"});
  CHECK(callers("self.get") == Names{"<not numbered>"});

  auto file = [&](std::string_view name) { return std::string(graph.file_of(graph.find(name).value())); };
  CHECK(file("app.api.helper") == "app/api.py");
  CHECK(file("app.api.read_order") == "app/api.py");
  CHECK(file("app.orders.Service.get").empty());

  // Both definitions of read_order, in artifact order; the idle endpoint takes part in no call.
  const auto endpoints = resolved->endpoints();
  REQUIRE(endpoints.size() == 2);
  CHECK(endpoints[0].artifact->line_start == 1);
  CHECK(endpoints[1].artifact->line_start == 30);
  CHECK(graph.text(endpoints[0].name) == "app.api.read_order");
  CHECK(endpoints[1].name == endpoints[0].name);
}
