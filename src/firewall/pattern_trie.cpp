#include "firewall/pattern_trie.hpp"

namespace kolma::firewall {

PatternTrie::PatternTrie() : nodes_(1) {}

void PatternTrie::insert(const BlockedPattern& pattern) {
  uint32_t at = 0;
  for (unsigned char c : pattern.pattern) {
    auto it = nodes_[at].children.find(c);
    if (it != nodes_[at].children.end()) {
      at = it->second;
      continue;
    }
    nodes_.emplace_back();
    uint32_t child = static_cast<uint32_t>(nodes_.size() - 1);
    nodes_[at].children.emplace(c, child);
    at = child;
  }
  nodes_[at].pattern = pattern;
}

const BlockedPattern* PatternTrie::find(std::string_view import_path) const {
  // A prefix of the path shares the path's top-level name exactly when it
  // reaches at least to the first dot (or to the end of a dotless path).
  const std::size_t top_level_end = std::min(import_path.find('.'), import_path.size());
  const BlockedPattern* remembered = nullptr;
  uint32_t at = 0;
  for (std::size_t depth = 0; depth < import_path.size(); ++depth) {
    const Node& node = nodes_[at];
    if (node.pattern && node.pattern->is_prefix_match && depth >= top_level_end) remembered = &*node.pattern;
    auto it = node.children.find(static_cast<unsigned char>(import_path[depth]));
    if (it == node.children.end()) return remembered;
    at = it->second;
  }
  if (nodes_[at].pattern) return &*nodes_[at].pattern;
  return remembered;
}

}  // namespace kolma::firewall
