// The routers' URL prefixes, for finding the routers under a prefix and
// under its longest lead. A hostile project can declare prefixes of a
// megabyte, so a lookup costs the length of the prefix asked about, never
// its square: every leading run of the prefix is hashed as the walk over it
// grows, and only the longest hit is compared byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

class RouterPrefixIndex {
 public:
  using Names = std::set<std::string>;  // ascending

  // What a prefix finds: the routers with that very prefix, and those whose
  // prefix is its longest lead. A lead is a shorter, non-empty leading run
  // of the prefix that ends just before or just after a "/", so "/api/r1"
  // and "/api/r1/" lead "/api/r1/x" but "/api/r1" does not lead "/api/r10".
  struct Match {
    const Names* same = nullptr;
    const Names* longest_lead = nullptr;
  };

  RouterPrefixIndex();

  // Files `name` under the non-empty `prefix`.
  Status add(std::string_view prefix, std::string name, InterruptCheck& check);

  Result<Match> match(std::string_view prefix, InterruptCheck& check) const;

 private:
  struct Key {
    std::size_t length;
    std::uint64_t hash;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key.hash ^ (key.length * 0x9e3779b97f4a7c15ULL); }
  };
  struct Entry {
    std::string prefix;
    Names names;
  };

  std::uint64_t extend(std::uint64_t hash, char byte) const;
  const Names* find(std::string_view prefix, Key key) const;

  std::uint64_t base_;  // drawn per index, so no project can aim at collisions
  // Almost always one entry per key; distinct prefixes whose hashes collide
  // share the key and are told apart by their text.
  std::unordered_map<Key, std::vector<Entry>, KeyHash> entries_;
  // Whether some prefix has this length: most leads of a long prefix are
  // ruled out by it without probing the map.
  std::vector<bool> has_length_;
};

}  // namespace kolma::atlas
