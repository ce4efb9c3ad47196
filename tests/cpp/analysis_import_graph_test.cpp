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

}  // namespace

TEST_CASE("import graph: the cycle search matches the recursive search exactly") {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    const int files = 1 + round % 40;
    const FileMap graph = random_graph(rng, files, files * (1 + round % 4));
    CAPTURE(round);
    CHECK(find_cycles(graph) == RecursiveSearch{graph}.run());
  }
  CHECK(find_cycles({}).empty());
}

TEST_CASE("import graph: cycles of one file, of two, and of a target that imports nothing") {
  const FileMap graph = {{"a.py", {"a.py", "b.py"}}, {"b.py", {"a.py", "leaf.py"}}};
  const auto cycles = find_cycles(graph);
  CHECK(std::count(cycles.begin(), cycles.end(), std::vector<std::string>{"a.py"}) == 1);
  CHECK(cycles.size() == 2);
  for (const auto& cycle : cycles) {
    for (const auto& file : cycle) CHECK(file != "leaf.py");
  }
}
