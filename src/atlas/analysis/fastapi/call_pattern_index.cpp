/*
 * Splits policy patterns into an exact-text map and a prefix trie, keyed by list position, then
 * merges the ids both give for one callee into a single ascending list.
 */
#include "atlas/analysis/fastapi/call_pattern_index.hpp"

#include <algorithm>

#include "atlas/analysis/fastapi/call_pattern_match.hpp"

namespace kolma::atlas {

CallPatternIndex::CallPatternIndex(const std::vector<CallPattern>& patterns, std::optional<ScopeKind> violated_at) {
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (violated_at && !scope_violated(patterns[i], *violated_at)) continue;
    add(patterns[i], static_cast<uint32_t>(i));
  }
}

void CallPatternIndex::add(const CallPattern& pattern, uint32_t id) {
  if (pattern.is_prefix_match) {
    prefixes_.add(pattern.pattern, id);
  } else {
    exact_[pattern.pattern].push_back(id);
  }
}

void CallPatternIndex::matching(std::string_view callee, std::vector<uint32_t>& out) const {
  out.clear();
  if (auto it = exact_.find(callee); it != exact_.end()) out = it->second;
  const std::size_t exact = out.size();
  prefixes_.prefixes_of(callee, out);
  // Exact ids are already ascending, so a sort is needed only when the trie appended some: exact
  // [2] plus prefix [1] becomes [1, 2].
  if (exact != out.size()) std::ranges::sort(out);
}

}  // namespace kolma::atlas
