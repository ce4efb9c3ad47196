#include "atlas/analysis/import_graph.hpp"

#include "atlas/call_graph.hpp"

namespace kolma::atlas {

// A call graph's caller walk is the same breadth-first walk over the same
// shape of map.
Result<std::vector<std::string>> transitive_dependents(const FileMap& dependents, std::string_view file,
                                                      InterruptCheck& check) {
  return transitive_callers(dependents, file, kImportDepthLimit, check);
}

Result<std::vector<std::string>> transitive_dependencies(const FileMap& dependencies, std::string_view file,
                                                        InterruptCheck& check) {
  return transitive_callers(dependencies, file, kImportDepthLimit, check);
}

namespace {

// One file on the current chain, with the next of its imports to look at.
struct Frame {
  std::string_view file;
  const NameSet* imports;  // null for a file that imports nothing
  NameSet::const_iterator next;
};

}  // namespace

Result<ImportCycles> find_cycles(const FileMap& dependencies, InterruptCheck& check, const CycleCaps& caps) {
  NameSet nodes;
  for (const auto& [file, imports] : dependencies) {
    if (auto s = check.step(imports.size()); !s) return fail(std::move(s.error()));
    nodes.insert(file);
    nodes.insert(imports.begin(), imports.end());
  }

  ImportCycles cycles;
  std::size_t entries = 0;
  std::size_t text = 0;
  // Views point into `nodes`, which outlives the search and no longer changes.
  std::unordered_set<std::string_view> visited;
  // A file on the chain maps to its position there; off the chain it has no entry.
  std::unordered_map<std::string_view, std::size_t> chain_position;
  std::vector<Frame> chain;
  // The path bytes of chain[0, i), so that a slice's size is known before it is copied.
  std::vector<std::size_t> text_before{0};

  // An explicit stack instead of recursion: a long import chain must not
  // exhaust the native stack. The visiting order is the recursive one.
  auto enter = [&](std::string_view file) {
    visited.insert(file);
    chain_position.emplace(file, chain.size());
    const auto it = dependencies.find(std::string(file));
    const NameSet* imports = it == dependencies.end() ? nullptr : &it->second;
    chain.push_back(Frame{file, imports, imports ? imports->begin() : NameSet::const_iterator{}});
    text_before.push_back(text_before.back() + file.size());
  };

  for (const std::string& start : nodes) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (visited.contains(start)) continue;
    enter(start);
    while (!chain.empty()) {
      if (auto s = check.step(); !s) return fail(std::move(s.error()));
      Frame& top = chain.back();
      if (top.imports == nullptr || top.next == top.imports->end()) {
        chain_position.erase(top.file);
        chain.pop_back();
        text_before.pop_back();
        continue;
      }
      const std::string& target = *top.next++;
      if (!visited.contains(target)) {
        enter(*nodes.find(target));
        continue;
      }
      if (const auto on_chain = chain_position.find(target); on_chain != chain_position.end()) {
        const std::size_t length = chain.size() - on_chain->second;
        // Counted before the copy: past a cap nothing more is allocated.
        entries += length;
        text += text_before.back() - text_before[on_chain->second];
        if (auto s = caps.entries.admit(entries); !s) return fail(std::move(s.error()));
        if (auto s = caps.text.admit(text); !s) return fail(std::move(s.error()));
        if (auto s = check.step(length); !s) return fail(std::move(s.error()));
        std::vector<std::string> cycle;
        cycle.reserve(length);
        for (std::size_t i = on_chain->second; i < chain.size(); ++i) cycle.emplace_back(chain[i].file);
        cycles.push_back(std::move(cycle));
      }
    }
  }
  return cycles;
}

}  // namespace kolma::atlas
