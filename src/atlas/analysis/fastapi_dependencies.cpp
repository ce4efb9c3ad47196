#include "atlas/analysis/fastapi_dependencies.hpp"

#include <algorithm>

namespace kolma::atlas {

std::string normalize_dependency_name(std::string_view text) {
  constexpr std::string_view kSingle = "Name(id='";
  constexpr std::string_view kDouble = "Name(id=\"";
  if (text.size() < kSingle.size()) return std::string(text);
  char quote = 0;
  if (text.starts_with(kSingle)) {
    quote = '\'';
  } else if (text.starts_with(kDouble)) {
    quote = '"';
  } else {
    return std::string(text);
  }
  std::string_view rest = text.substr(kSingle.size());
  size_t end = rest.find(quote);
  if (end == std::string_view::npos) return std::string(text);
  return std::string(rest.substr(0, end));
}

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
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const Artifact& a = artifacts[i];
    DependencyIndexEntry entry{a.qualified_name, a.module_path, {}};
    entry.dependencies.reserve(a.direct_dependencies.size());
    for (const std::string& dep : a.direct_dependencies) entry.dependencies.push_back(normalize_dependency_name(dep));
    index.entries_.push_back(std::move(entry));
    index.by_symbol_[a.symbol_name].push_back(i);
    index.by_qualified_name_[a.qualified_name] = i;
  }
  return index;
}

bool compare_dependency_candidates(const DependencyIndex& index, std::string_view requesting_module, std::size_t x,
                                   std::size_t y) {
  const DependencyIndexEntry& ex = index.entries()[x];
  const DependencyIndexEntry& ey = index.entries()[y];
  std::size_t sx = common_module_prefix_len(requesting_module, ex.module_path);
  std::size_t sy = common_module_prefix_len(requesting_module, ey.module_path);
  if (sx != sy) return sx > sy;
  // std::string compares as unsigned bytes through char_traits<char>::compare.
  return ex.qualified_name < ey.qualified_name;
}

std::size_t DependencyIndex::pick_nearest(std::string_view requesting_module,
                                          std::vector<std::size_t> candidates) const {
  if (candidates.size() == 1) return candidates.front();
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t x, std::size_t y) {
    return compare_dependency_candidates(*this, requesting_module, x, y);
  });
  return candidates.front();
}

std::optional<std::size_t> DependencyIndex::resolve(std::string_view requesting_module,
                                                    std::string_view dependency) const {
  const std::string name = normalize_dependency_name(dependency);
  size_t last_dot = name.rfind('.');
  if (last_dot != std::string::npos) {
    if (auto it = by_qualified_name_.find(name); it != by_qualified_name_.end()) return it->second;
    auto sym = by_symbol_.find(name.substr(last_dot + 1));
    if (sym == by_symbol_.end()) return std::nullopt;
    std::vector<std::size_t> candidates;
    for (std::size_t pos : sym->second) {
      if (std::string_view(entries_[pos].qualified_name).ends_with(name)) candidates.push_back(pos);
    }
    if (candidates.empty()) return std::nullopt;
    return pick_nearest(requesting_module, std::move(candidates));
  }
  auto sym = by_symbol_.find(name);
  if (sym == by_symbol_.end() || sym->second.empty()) return std::nullopt;
  return pick_nearest(requesting_module, sym->second);
}

void collect_dependency_chain(const DependencyIndex& index, std::string_view dependency, uint32_t depth,
                              DependencyChainWalk& walk) {
  if (depth >= walk.max_depth) return;
  std::string name = normalize_dependency_name(dependency);
  const std::optional<std::size_t> resolved = index.resolve(walk.requesting_module, name);
  const std::string& key = resolved ? index.entries()[*resolved].qualified_name : name;
  if (walk.on_path.contains(key)) return;
  if (!walk.seen.contains(name)) {
    walk.seen.insert(name);
    walk.chain.push_back(name);
  }
  if (!resolved) return;
  if (!walk.expanded.insert(*resolved).second) return;
  walk.on_path.insert(key);
  for (const std::string& next : index.entries()[*resolved].dependencies) {
    collect_dependency_chain(index, next, depth + 1, walk);
  }
  walk.on_path.erase(key);
}

}  // namespace kolma::atlas
