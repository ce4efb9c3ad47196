// The cycle search of the import graph keeps its own stack; it must visit
// files and imports exactly as the plain recursive search does.
#include <doctest/doctest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "atlas/analysis/import_graph.hpp"

using namespace kolma::atlas;

namespace {

// The recursive search, step by step as the cycle rule reads.
struct RecursiveSearch {
  const FileMap& dependencies;
  NameSet visited;
  NameSet on_stack;
  std::vector<std::string> path;
  std::vector<std::vector<std::string>> cycles;

  void visit(const std::string& node) {
    visited.insert(node);
    on_stack.insert(node);
    path.push_back(node);
    if (const auto it = dependencies.find(node); it != dependencies.end()) {
      for (const std::string& m : it->second) {
        if (!visited.contains(m)) {
          visit(m);
        } else if (on_stack.contains(m)) {
          const auto from = std::find(path.begin(), path.end(), m);
          cycles.emplace_back(from, path.end());
        }
      }
    }
    path.pop_back();
    on_stack.erase(node);
  }

  std::vector<std::vector<std::string>> run() {
    // Built as find_cycles builds it, so both iterate it in the same order.
    NameSet nodes;
    for (const auto& [file, imports] : dependencies) {
      nodes.insert(file);
      nodes.insert(imports.begin(), imports.end());
    }
    for (const std::string& node : nodes) {
      if (!visited.contains(node)) visit(node);
    }
    return cycles;
  }
};

FileMap random_graph(std::mt19937& rng, int files, int imports) {
  FileMap graph;
  std::uniform_int_distribution<int> pick(0, files - 1);
  for (int i = 0; i < imports; ++i) {
    graph["f" + std::to_string(pick(rng)) + ".py"].insert("f" + std::to_string(pick(rng)) + ".py");
  }
  return graph;
}

ImportCycles cycles_of(const FileMap& graph) {
  InterruptCheck check{"test"};
  return find_cycles(graph, check).value();
}

}  // namespace

TEST_CASE("import graph: the cycle search matches the recursive search exactly") {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    const int files = 1 + round % 40;
    const FileMap graph = random_graph(rng, files, files * (1 + round % 4));
    CAPTURE(round);
    CHECK(cycles_of(graph) == RecursiveSearch{graph}.run());
  }
  CHECK(cycles_of({}).empty());
}

TEST_CASE("import graph: cycles of one file, of two, and of a target that imports nothing") {
  const FileMap graph = {{"a.py", {"a.py", "b.py"}}, {"b.py", {"a.py", "leaf.py"}}};
  const auto cycles = cycles_of(graph);
  CHECK(std::count(cycles.begin(), cycles.end(), std::vector<std::string>{"a.py"}) == 1);
  CHECK(cycles.size() == 2);
  for (const auto& cycle : cycles) {
    for (const auto& file : cycle) CHECK(file != "leaf.py");
  }
}

TEST_CASE("import graph: the cycles of one result stay within the caps on entries and path bytes") {
  // Rings give one cycle each whatever the search order, so the count of
  // entries is known: the sum of the ring lengths. Each path is 8 bytes.
  auto rings = [](std::initializer_list<int> lengths) {
    FileMap graph;
    int ring = 0;
    for (int n : lengths) {
      for (int k = 0; k < n; ++k) {
        const std::string prefix = "r" + std::to_string(ring) + "_";
        graph[prefix + std::to_string(k) + "_.py"].insert(prefix + std::to_string((k + 1) % n) + "_.py");
      }
      ++ring;
    }
    return graph;
  };
  const CycleCaps caps{{"detect_cycles", "cycle path entries", 10}, {"detect_cycles", "bytes of cycle paths", 64}};
  struct Case {
    const char* name;
    FileMap graph;
    const char* error;  // null when the cycles fit
  };
  const Case cases[] = {
      {"at the byte cap", rings({8}), nullptr},
      {"two rings within the caps", rings({4, 4}), nullptr},
      {"one ring past the byte cap", rings({9}), "the result exceeds the internal limit of 64 bytes of cycle paths"},
      {"two rings past the byte cap together", rings({4, 5}),
       "the result exceeds the internal limit of 64 bytes of cycle paths"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    InterruptCheck check{"test"};
    const auto cycles = find_cycles(c.graph, check, caps);
    REQUIRE(cycles.has_value() == (c.error == nullptr));
    if (c.error != nullptr) CHECK(cycles.error().message() == std::string("Database error in detect_cycles: ") + c.error);
  }
  // Short paths reach the entry cap first.
  FileMap short_ring;
  for (int k = 0; k < 11; ++k) short_ring[std::string(1, char('a' + k))].insert(std::string(1, char('a' + (k + 1) % 11)));
  InterruptCheck check{"test"};
  const auto cycles = find_cycles(short_ring, check, caps);
  REQUIRE_FALSE(cycles.has_value());
  CHECK(cycles.error().message() ==
        "Database error in detect_cycles: the result exceeds the internal limit of 10 cycle path entries");
}
