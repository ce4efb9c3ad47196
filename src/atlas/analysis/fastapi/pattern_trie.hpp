// Many pattern texts searched at once. A policy may list tens of thousands of
// patterns; trying each against every call costs their product, while a walk
// over this trie costs the length of the searched text plus what it finds.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kolma::atlas {

class PatternTrie {
 public:
  // Adds `text` for the pattern `id`. Texts may repeat; each keeps all its ids.
  void add(std::string_view text, uint32_t id);
  bool empty() const { return ids_ == 0; }

  // Appends the ids of every added text that `subject` starts with, an equal
  // text included, in no particular order.
  void prefixes_of(std::string_view subject, std::vector<uint32_t>& out) const;

  // Links every node to the longest proper suffix of its text that is also a
  // node (the Aho-Corasick failure links). Called once, after the last `add`
  // and before `contained_in`.
  void link_suffixes();

  // Appends the ids of every added text that occurs anywhere in `subject`
  // (the empty text always does), each text once, in no particular order.
  // Not const: a search marks the texts it already reported.
  void contained_in(std::string_view subject, std::vector<uint32_t>& out);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Node {
    uint32_t parent = 0;
    uint32_t depth = 0;
    unsigned char byte = 0;
    uint32_t group = kNone;   // index into groups_ when a text ends here
    uint32_t suffix = 0;      // failure link
    uint32_t next_text = kNone;  // nearest node on the suffix chain where a non-empty text ends
    uint32_t reported = 0;    // search number that last reported this node's text
  };

  uint32_t child(uint32_t node, unsigned char byte) const;
  static uint64_t edge_key(uint32_t node, unsigned char byte) { return (uint64_t{node} << 8) | byte; }

  std::vector<Node> nodes_{Node{}};
  std::unordered_map<uint64_t, uint32_t> edges_;
  std::vector<std::vector<uint32_t>> groups_;
  std::size_t ids_ = 0;
  uint32_t searches_ = 0;
};

}  // namespace kolma::atlas
