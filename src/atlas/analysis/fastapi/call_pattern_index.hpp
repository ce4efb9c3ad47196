// The patterns of a policy list that a stored callee text matches, found
// without trying each pattern: exact texts through a hash map, prefixes
// through a trie. A prefix pattern matches every callee that starts with it,
// an equal one included; any other only an equal callee. Texts compare byte
// for byte, never trimmed or case-folded.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/analysis/fastapi/pattern_trie.hpp"
#include "atlas/analysis/fastapi/scaling_policy.hpp"

namespace kolma::atlas {

class CallPatternIndex {
 public:
  CallPatternIndex() = default;
  // Every pattern of `patterns` under its position in the list; with
  // `violated_at`, only the patterns whose scope lists flag that scope. The
  // index borrows the pattern texts.
  explicit CallPatternIndex(const std::vector<CallPattern>& patterns,
                            std::optional<ScopeKind> violated_at = std::nullopt);

  // Ids are added in ascending order.
  void add(const CallPattern& pattern, uint32_t id);
  bool empty() const { return exact_.empty() && prefixes_.empty(); }

  // The ids of the patterns matching `callee`, ascending, into `out`.
  void matching(std::string_view callee, std::vector<uint32_t>& out) const;

 private:
  std::unordered_map<std::string_view, std::vector<uint32_t>> exact_;
  PatternTrie prefixes_;
};

}  // namespace kolma::atlas
