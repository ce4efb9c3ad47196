// A Burkhard-Keller tree: words keyed by edit distance, so the nearest word
// within a bound is found without comparing the query with every word.
//
// Every word under a child key k <= kKeyCap lies at distance exactly k from
// the parent's word; the words farther than kKeyCap share the one key
// kKeyCap + 1. Distances are never computed past that cap, so adding a word
// costs at most its length times the cap per word compared, however long
// the words are. The tree's shape, and with it the winner among equally
// near words, follows from the order of insertion alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolma::firewall {

class BkTree {
 public:
  // Far beyond any typo distance a policy asks for.
  static constexpr std::size_t kKeyCap = 32;

  // Adds the word unless it is empty or already stored.
  void insert(std::string_view word);

  // The stored word nearest to the query within `max_distance`, with its
  // distance. Among equally near words the first one examined wins; the
  // search is depth-first and examines the child with the largest key first.
  std::optional<std::pair<std::string, std::size_t>> find_closest(std::string_view query,
                                                                   std::size_t max_distance) const;

  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

  // For tests: the root's word, and the word of the child of `parent` (the root when empty) under `key`.
  std::optional<std::string> root_word() const;
  std::optional<std::string> child_word(std::string_view parent, std::size_t key) const;

 private:
  struct Node {
    std::string word;
    std::u32string chars;
    std::map<std::size_t, uint32_t> children;  // distance to child word -> node
  };
  std::vector<Node> nodes_;  // nodes_[0] is the root
};

}  // namespace kolma::firewall
