// The blocked patterns of a policy arranged by pattern text, so looking up
// an import path costs one step per byte however many patterns there are.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "firewall/policy.hpp"

namespace kolma::firewall {

class PatternTrie {
 public:
  PatternTrie();

  // A later pattern with the same text replaces the earlier one, reason and
  // prefix flag alike.
  void insert(const BlockedPattern& pattern);

  // The pattern that blocks the import path, if any. A pattern equal to the
  // whole path wins; otherwise the longest prefix pattern that matches. A
  // prefix pattern matches only a path with the same top-level name, so it
  // never ends inside the name of a different package: "pickle" blocks
  // "pickle.loads" but not "pickleshare", "os.spawn" blocks "os.spawnv".
  const BlockedPattern* find(std::string_view import_path) const;

 private:
  struct Node {
    std::unordered_map<unsigned char, uint32_t> children;
    std::optional<BlockedPattern> pattern;
  };
  std::vector<Node> nodes_;  // nodes_[0] is the root, the empty text
};

}  // namespace kolma::firewall
