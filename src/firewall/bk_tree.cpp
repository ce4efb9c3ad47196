#include "firewall/bk_tree.hpp"

#include <algorithm>
#include <limits>

#include "firewall/edit_distance.hpp"
#include "firewall/unicode_text.hpp"

namespace kolma::firewall {
namespace {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

void BkTree::insert(std::string_view word) {
  if (word.empty()) return;
  std::u32string chars = to_chars(word);
  if (nodes_.empty()) {
    nodes_.push_back(Node{std::string(word), std::move(chars), {}});
    return;
  }
  uint32_t at = 0;
  for (;;) {
    const std::size_t d = std::min(levenshtein_bounded(nodes_[at].chars, chars, kKeyCap), kKeyCap + 1);
    if (d == 0) return;
    auto it = nodes_[at].children.find(d);
    if (it != nodes_[at].children.end()) {
      at = it->second;
      continue;
    }
    nodes_.push_back(Node{std::string(word), std::move(chars), {}});
    nodes_[at].children.emplace(d, static_cast<uint32_t>(nodes_.size() - 1));
    return;
  }
}

std::optional<std::pair<std::string, std::size_t>> BkTree::find_closest(std::string_view query,
                                                                        std::size_t max_distance) const {
  if (nodes_.empty()) return std::nullopt;
  const std::u32string q = to_chars(query);
  std::vector<uint32_t> stack{0};
  std::optional<uint32_t> best;
  std::size_t best_distance = 0;
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    const uint32_t id = stack.back();
    stack.pop_back();
    // The exact distance matters only up to the largest child key plus the
    // bound: beyond that the node is no candidate and no child key lies in
    // the window, so a bounded computation gives the same decisions.
    std::size_t largest_key = node.children.empty() ? 0 : node.children.rbegin()->first;
    std::size_t cap = saturating_add(largest_key, max_distance);
    std::size_t d = levenshtein_bounded(node.chars, q, cap);
    if (d <= max_distance && (!best || d < best_distance)) {
      best = id;
      best_distance = d;
    }
    if (d == 0) return std::make_pair(node.word, std::size_t{0});
    if (d > cap) {
      // No exact key lies in the window, but a word under the far key may
      // be as far from this node as the query is.
      if (auto far = node.children.find(kKeyCap + 1); far != node.children.end()) stack.push_back(far->second);
      continue;
    }
    std::size_t lo = d > max_distance ? d - max_distance : 0;
    std::size_t hi = saturating_add(d, max_distance);
    for (auto it = node.children.lower_bound(lo); it != node.children.end() && it->first <= hi; ++it) {
      stack.push_back(it->second);
    }
  }
  if (!best) return std::nullopt;
  return std::make_pair(nodes_[*best].word, best_distance);
}

std::optional<std::string> BkTree::root_word() const {
  if (nodes_.empty()) return std::nullopt;
  return nodes_[0].word;
}

std::optional<std::string> BkTree::child_word(std::string_view parent, std::size_t key) const {
  for (const Node& n : nodes_) {
    if (n.word != parent) continue;
    auto it = n.children.find(key);
    if (it == n.children.end()) return std::nullopt;
    return nodes_[it->second].word;
  }
  return std::nullopt;
}

}  // namespace kolma::firewall
