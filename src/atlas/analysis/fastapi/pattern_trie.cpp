#include "atlas/analysis/fastapi/pattern_trie.hpp"

#include <algorithm>

namespace kolma::atlas {

uint32_t PatternTrie::child(uint32_t node, unsigned char byte) const {
  auto it = edges_.find(edge_key(node, byte));
  return it == edges_.end() ? kNone : it->second;
}

void PatternTrie::add(std::string_view text, uint32_t id) {
  uint32_t node = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    auto [it, fresh] = edges_.try_emplace(edge_key(node, byte), static_cast<uint32_t>(nodes_.size()));
    if (fresh) nodes_.push_back(Node{.parent = node, .depth = nodes_[node].depth + 1, .byte = byte});
    node = it->second;
  }
  if (nodes_[node].group == kNone) {
    nodes_[node].group = static_cast<uint32_t>(groups_.size());
    groups_.emplace_back();
  }
  groups_[nodes_[node].group].push_back(id);
  ++ids_;
}

void PatternTrie::prefixes_of(std::string_view subject, std::vector<uint32_t>& out) const {
  uint32_t node = 0;
  for (std::size_t i = 0;; ++i) {
    if (const uint32_t group = nodes_[node].group; group != kNone) {
      out.insert(out.end(), groups_[group].begin(), groups_[group].end());
    }
    if (i == subject.size()) return;
    node = child(node, static_cast<unsigned char>(subject[i]));
    if (node == kNone) return;
  }
}

void PatternTrie::link_suffixes() {
  // Shallower nodes first: a node's link is found through its parent's.
  std::vector<uint32_t> order(nodes_.size());
  for (uint32_t v = 0; v < order.size(); ++v) order[v] = v;
  std::ranges::stable_sort(order, {}, [this](uint32_t v) { return nodes_[v].depth; });
  for (const uint32_t v : order) {
    Node& n = nodes_[v];
    if (n.depth <= 1) {
      n.suffix = 0;
    } else {
      uint32_t f = nodes_[n.parent].suffix;
      uint32_t to = child(f, n.byte);
      while (to == kNone && f != 0) {
        f = nodes_[f].suffix;
        to = child(f, n.byte);
      }
      n.suffix = to == kNone ? 0 : to;
    }
    if (v == 0) continue;
    const Node& s = nodes_[n.suffix];
    // The empty text (the root) is reported once per search, not through links.
    n.next_text = n.suffix != 0 && s.group != kNone ? n.suffix : s.next_text;
  }
}

void PatternTrie::contained_in(std::string_view subject, std::vector<uint32_t>& out) {
  if (++searches_ == 0) {  // the counter wrapped: forget every old mark
    for (Node& n : nodes_) n.reported = 0;
    searches_ = 1;
  }
  auto report = [&](uint32_t group) { out.insert(out.end(), groups_[group].begin(), groups_[group].end()); };
  if (nodes_[0].group != kNone) report(nodes_[0].group);
  uint32_t node = 0;
  for (const char c : subject) {
    const auto byte = static_cast<unsigned char>(c);
    uint32_t to = child(node, byte);
    while (to == kNone && node != 0) {
      node = nodes_[node].suffix;
      to = child(node, byte);
    }
    node = to == kNone ? 0 : to;
    // Every text ending here lies on the suffix chain. A node already reported
    // in this search had its whole chain reported then, so the walk stops there
    // and a search costs its length plus the texts it finds.
    uint32_t v = nodes_[node].group != kNone && node != 0 ? node : nodes_[node].next_text;
    while (v != kNone && nodes_[v].reported != searches_) {
      nodes_[v].reported = searches_;
      report(nodes_[v].group);
      v = nodes_[v].next_text;
    }
  }
}

}  // namespace kolma::atlas
