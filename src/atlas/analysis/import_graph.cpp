#include "atlas/analysis/import_graph.hpp"

#include "atlas/call_graph.hpp"

namespace kolma::atlas {

// A call graph's caller walk is the same breadth-first walk over the same
// shape of map.
std::vector<std::string> transitive_dependents(const FileMap& dependents, std::string_view file) {
  return transitive_callers(dependents, file, kImportDepthLimit);
}

std::vector<std::string> transitive_dependencies(const FileMap& dependencies, std::string_view file) {
  return transitive_callers(dependencies, file, kImportDepthLimit);
}

namespace {

// One file on the current chain, with the next of its imports to look at.
struct Frame {
  std::string_view file;
  const NameSet* imports;  // null for a file that imports nothing
  NameSet::const_iterator next;
};

}  // namespace

std::vector<std::vector<std::string>> find_cycles(const FileMap& dependencies) {
  NameSet nodes;
  for (const auto& [file, imports] : dependencies) {
    nodes.insert(file);
    nodes.insert(imports.begin(), imports.end());
  }

  std::vector<std::vector<std::string>> cycles;
  // Views point into `nodes`, which outlives the search and no longer changes.
  std::unordered_set<std::string_view> visited;
  // A file on the chain maps to its position there; off the chain it has no entry.
  std::unordered_map<std::string_view, std::size_t> chain_position;
  std::vector<Frame> chain;

  // An explicit stack instead of recursion: a long import chain must not
  // exhaust the native stack. The visiting order is the recursive one.
  auto enter = [&](std::string_view file) {
    visited.insert(file);
    chain_position.emplace(file, chain.size());
    const auto it = dependencies.find(std::string(file));
    const NameSet* imports = it == dependencies.end() ? nullptr : &it->second;
    chain.push_back(Frame{file, imports, imports ? imports->begin() : NameSet::const_iterator{}});
  };

  for (const std::string& start : nodes) {
    if (visited.contains(start)) continue;
    enter(start);
    while (!chain.empty()) {
      Frame& top = chain.back();
      if (top.imports == nullptr || top.next == top.imports->end()) {
        chain_position.erase(top.file);
        chain.pop_back();
        continue;
      }
      const std::string& target = *top.next++;
      if (!visited.contains(target)) {
        enter(*nodes.find(target));
        continue;
      }
      if (const auto on_chain = chain_position.find(target); on_chain != chain_position.end()) {
        std::vector<std::string> cycle;
        cycle.reserve(chain.size() - on_chain->second);
        for (std::size_t i = on_chain->second; i < chain.size(); ++i) cycle.emplace_back(chain[i].file);
        cycles.push_back(std::move(cycle));
      }
    }
  }
  return cycles;
}

}  // namespace kolma::atlas
