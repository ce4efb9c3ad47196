#include <doctest/doctest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/analysis/fastapi/router_prefix_index.hpp"

using namespace kolma::atlas;

namespace {

using Names = RouterPrefixIndex::Names;

// The straightforward lookup: every cut of the prefix at a "/" looked up as
// a whole key, longest first. Quadratic in the prefix, and the reference the
// index must agree with.
struct ReferenceIndex {
  std::map<std::string, Names, std::less<>> by_prefix;

  const Names* same(std::string_view p) const {
    auto it = by_prefix.find(p);
    return it == by_prefix.end() ? nullptr : &it->second;
  }

  const Names* longest_lead(std::string_view p) const {
    for (std::size_t i = p.size(); i-- > 0;) {
      if (p[i] != '/') continue;
      for (std::string_view lead : {p.substr(0, i + 1), p.substr(0, i)}) {
        if (lead.empty() || lead.size() == p.size()) continue;
        if (auto it = by_prefix.find(lead); it != by_prefix.end()) return &it->second;
      }
    }
    return nullptr;
  }
};

std::optional<Names> names_of(const Names* names) {
  return names ? std::optional<Names>(*names) : std::nullopt;
}

// Short texts over "/", "a" and "b", so that leads, doubled separators and
// near misses ("/a" against "/ab") are frequent.
std::string random_prefix(std::mt19937& random) {
  static constexpr char kAlphabet[] = {'/', '/', 'a', 'b'};
  std::string out(1 + random() % 9, ' ');
  for (char& c : out) c = kAlphabet[random() % 4];
  return out;
}

}  // namespace

TEST_CASE("router prefix index: finds what the whole-key lookup of every cut finds") {
  InterruptCheck check{"in a test"};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    CAPTURE(seed);
    std::mt19937 random(seed);
    RouterPrefixIndex index;
    ReferenceIndex reference;
    // Routers are added between lookups, as the include pass creates them.
    for (int step = 0; step < 200; ++step) {
      const std::string prefix = random_prefix(random);
      if (random() % 3 == 0) {
        const std::string name = "r" + std::to_string(random() % 50);
        REQUIRE(index.add(prefix, name, check).has_value());
        reference.by_prefix[prefix].insert(name);
        continue;
      }
      CAPTURE(prefix);
      auto match = index.match(prefix, check);
      REQUIRE(match.has_value());
      CHECK(names_of(match->same) == names_of(reference.same(prefix)));
      CHECK(names_of(match->longest_lead) == names_of(reference.longest_lead(prefix)));
    }
  }
}
