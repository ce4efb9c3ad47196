// Resolution of FastAPI dependency texts (the targets of Depends/Security)
// to artifacts of the project, and the transitive dependency chain walk.
// Pure computation over in-memory records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atlas/analysis/call_resolver.hpp"
#include "atlas/artifact.hpp"

namespace kolma::atlas {

// Recovers the bare name from the host's printed form of a name expression
// ("Name(id='get_db', ctx=Load())" gives "get_db"); other texts unchanged.
std::string normalize_dependency_name(std::string_view text);

// Number of equal leading dot-separated segments (empty segments count).
std::size_t common_module_prefix_len(std::string_view a, std::string_view b);

struct DependencyIndexEntry {
  std::string qualified_name;
  std::string module_path;
  std::vector<std::string> dependencies;  // normalized direct dependencies
};

// Resolves dependency texts among a list of artifacts, which must outlive
// the index and stay where they are (their other fields may change).
class DependencyIndex {
 public:
  static DependencyIndex build(const std::vector<Artifact>& artifacts);

  // Position of the artifact a dependency text names, seen from the module
  // `requesting_module` (resolve_dependency_symbol): nearest module first,
  // then the smaller qualified name, then the earlier artifact.
  std::optional<std::size_t> resolve(std::string_view requesting_module, std::string_view dependency) const;

  const std::vector<DependencyIndexEntry>& entries() const { return entries_; }

 private:
  std::vector<DependencyIndexEntry> entries_;
  const Artifact* first_ = nullptr;
  NameMaps names_;
};

inline constexpr uint32_t kDependencyChainMaxDepth = 25;

struct DependencyChainWalk {
  std::string requesting_module;
  std::vector<std::string> chain;             // names as written at the use site, first visit order
  std::unordered_set<std::string> seen;       // names already in `chain`
  std::unordered_set<std::string> on_path;    // keys being expanded on the current path
  // Entries already expanded in this walk. Expanding one again can add no
  // name, so skipping it keeps shared sub-graphs (diamonds) linear.
  std::unordered_set<std::size_t> expanded;
  uint32_t max_depth = kDependencyChainMaxDepth;
};

// Depth-first walk from one dependency text; appends newly met names to
// `walk.chain`. Cycles are cut by the on-path keys, depth by `max_depth`.
void collect_dependency_chain(const DependencyIndex& index, std::string_view dependency, uint32_t depth,
                              DependencyChainWalk& walk);

}  // namespace kolma::atlas
