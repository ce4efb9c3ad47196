/*
 * Turns printed dependency texts into bare names, indexes a list of artifacts so that a name can
 * be resolved to an artifact position, and walks dependencies transitively. build normalizes each
 * artifact's direct dependencies once. resolve looks names up through NameMaps built over the same
 * artifact vector and turns the artifact it finds into a position by subtracting the vector's
 * first element. The chain walk calls resolve repeatedly and shares its state through one
 * DependencyChainWalk.
 */
#include "atlas/analysis/fastapi_dependencies.hpp"

namespace kolma::atlas {

std::string normalize_dependency_name(std::string_view text) {
  constexpr std::string_view kSingle = "Name(id='";
  constexpr std::string_view kDouble = "Name(id=\"";
  // Both prefixes are nine characters long, so a shorter text such as "get_db" cannot match either
  // and is returned as is.
  if (text.size() < kSingle.size()) return std::string(text);
  char quote = 0;
  if (text.starts_with(kSingle)) {
    quote = '\'';
  } else if (text.starts_with(kDouble)) {
    quote = '"';
  } else {
    return std::string(text);
  }
  // One substr serves both forms because the prefixes are the same length: "Name(id='get_db',
  // ctx=Load())" leaves "get_db', ctx=Load())", the quote is at 6, and the result is "get_db".
  std::string_view rest = text.substr(kSingle.size());
  size_t end = rest.find(quote);
  // A prefix with no closing quote is not treated as a name; the whole text comes back unchanged.
  if (end == std::string_view::npos) return std::string(text);
  return std::string(rest.substr(0, end));
}

// For example, "a.b.c" against "a.b.d" matches "a" and then "b", fails on "c", and gives 2; "a.b"
// against "a.b.c" stops at 2 once "b" has no further dot; "" against "" gives 1.
std::size_t common_module_prefix_len(std::string_view a, std::string_view b) {
  std::size_t count = 0;
  while (true) {
    size_t da = a.find('.');
    size_t db = b.find('.');
    std::string_view sa = a.substr(0, da);
    std::string_view sb = b.substr(0, db);
    if (sa != sb) return count;
    ++count;
    // The shorter list ends when its text has no further separator.
    if (da == std::string_view::npos || db == std::string_view::npos) return count;
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

DependencyIndex DependencyIndex::build(const std::vector<Artifact>& artifacts) {
  DependencyIndex index;
  index.entries_.reserve(artifacts.size());
  for (const Artifact& a : artifacts) {
    DependencyIndexEntry entry{a.qualified_name, a.module_path, {}};
    entry.dependencies.reserve(a.direct_dependencies.size());
    for (const std::string& dep : a.direct_dependencies) entry.dependencies.push_back(normalize_dependency_name(dep));
    index.entries_.push_back(std::move(entry));
  }
  // The stored start address lets resolve turn a found pointer back into a position, so the vector
  // must not be reallocated.
  index.first_ = artifacts.data();
  index.names_ = NameMaps::over(artifacts);
  return index;
}

std::optional<std::size_t> DependencyIndex::resolve(std::string_view requesting_module,
                                                    std::string_view dependency) const {
  const std::string name = normalize_dependency_name(dependency);
  const Artifact* found = resolve_dependency_symbol(requesting_module, name, names_.qualified, names_.symbols);
  if (found == nullptr) return std::nullopt;
  return static_cast<std::size_t>(found - first_);
}

void collect_dependency_chain(const DependencyIndex& index, std::string_view dependency, uint32_t depth,
                              DependencyChainWalk& walk) {
  // The depth check comes first, so a walk that starts at max_depth adds nothing to the chain.
  if (depth >= walk.max_depth) return;
  std::string name = normalize_dependency_name(dependency);
  const std::optional<std::size_t> resolved = index.resolve(walk.requesting_module, name);
  // Resolved names are keyed by qualified name, so two spellings that reach the same artifact are
  // treated as one node for cycle detection.
  const std::string& key = resolved ? index.entries()[*resolved].qualified_name : name;
  if (walk.on_path.contains(key)) return;
  // A name is added to the chain only once, but a repeated name can still be expanded below if it
  // resolves to an entry not yet expanded.
  if (!walk.seen.contains(name)) {
    walk.seen.insert(name);
    walk.chain.push_back(name);
  }
  // Unresolved names are leaves: they are recorded but have no dependencies to follow.
  if (!resolved) return;
  if (!walk.expanded.insert(*resolved).second) return;
  walk.on_path.insert(key);
  for (const std::string& next : index.entries()[*resolved].dependencies) {
    collect_dependency_chain(index, next, depth + 1, walk);
  }
  // Removed on the way back so that sibling branches are not treated as cycles through this key.
  walk.on_path.erase(key);
}

}  // namespace kolma::atlas
