// Edit distance, the typo tree's search order, the policy's typo detector
// and the package-name typosquat check.
#include <doctest/doctest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/unicode_text.hpp"
#include "firewall/bk_tree.hpp"
#include "firewall/edit_distance.hpp"
#include "firewall/policy.hpp"
#include "firewall/typosquat.hpp"
#include "firewall/unicode_text.hpp"
#include "firewall/validator.hpp"

using namespace kolma::firewall;

TEST_CASE("firewall levenshtein counts characters, not bytes") {
  struct Case { std::string a; std::string b; std::size_t d; };
  for (Case c : {Case{"", "abc", 3}, Case{"abc", "", 3}, Case{"", "", 0}, Case{"kitten", "sitting", 3},
                 Case{"ab", "ba", 2}, Case{"Flask", "flask", 1}, Case{"\u00e9", "e", 1},
                 Case{"r\u00e9qu\u00ebsts", "requests", 2}, Case{"same", "same", 0}}) {
    CAPTURE(c.a);
    CAPTURE(c.b);
    CHECK(levenshtein(c.a, c.b) == c.d);
    CHECK(levenshtein(c.b, c.a) == c.d);
  }
}

TEST_CASE("firewall bounded levenshtein agrees with the full distance up to its cap") {
  // Deterministic pseudo-random words over a small alphabet, so near misses
  // and long shared runs are common.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto word = [&] {
    std::string w(next() % 12, 'a');
    for (char& ch : w) ch = static_cast<char>('a' + next() % 3);
    return w;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string a = word(), b = word();
    std::size_t cap = next() % 8;
    std::size_t full = levenshtein(a, b);
    std::size_t bounded = levenshtein_bounded(to_chars(a), to_chars(b), cap);
    CAPTURE(a);
    CAPTURE(b);
    CAPTURE(cap);
    if (full <= cap) REQUIRE(bounded == full);
    else REQUIRE(bounded > cap);
  }
  CHECK(levenshtein_bounded(to_chars(std::string(100000, 'x')), to_chars("x"), SIZE_MAX) == 99999);
}

TEST_CASE("firewall typo tree: words farther apart than the key cap are still found") {
  // Long words far from each other and from the short ones share the far
  // key; a query near any of them must still reach it.
  const std::size_t cap = BkTree::kKeyCap;
  const std::string a(3 * cap, 'a'), b(3 * cap, 'b'), ab = std::string(2 * cap, 'a') + std::string(cap, 'b');
  BkTree tree;
  for (const std::string& w : {std::string("flask"), a, b, ab}) tree.insert(w);
  CHECK(tree.size() == 4);
  CHECK(tree.child_word("flask", cap + 1) == a);
  CHECK(tree.child_word(a, cap) == ab);
  CHECK(tree.child_word(a, cap + 1) == b);
  struct Case { std::string query; std::size_t max; std::optional<std::pair<std::string, std::size_t>> found; };
  const Case cases[] = {
      {b.substr(1) + "c", 2, std::make_pair(b, 1)},
      {ab.substr(0, ab.size() - 2), 2, std::make_pair(ab, 2)},
      {a + "aa", 2, std::make_pair(a, 2)},
      {std::string(3 * cap, 'c'), 2, std::nullopt},
      {"flasks", 2, std::make_pair(std::string("flask"), 1)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.query);
    CHECK(tree.find_closest(c.query, c.max) == c.found);
  }
}

TEST_CASE("firewall typo tree: shape and search order follow insertion order") {
  SUBCASE("a taken key sends the word down a level") {
    BkTree t;
    for (const char* w : {"cat", "bat", "cut", "cat", ""}) t.insert(w);
    CHECK(t.size() == 3);
    CHECK(t.root_word() == "cat");
    CHECK(t.child_word("cat", 1) == "bat");
    CHECK(t.child_word("bat", 2) == "cut");
    // "cat" and "cut" are both one edit from "cot"; "cat" is met first.
    CHECK(t.find_closest("cot", 1) == std::make_pair(std::string("cat"), std::size_t{1}));
  }
  SUBCASE("children with larger keys are examined first") {
    BkTree unsorted, sorted;
    for (const char* w : {"numpy", "flask", "flasks"}) unsorted.insert(w);
    for (const char* w : {"flask", "flasks", "numpy"}) sorted.insert(w);
    CHECK(unsorted.find_closest("flaskk", 1) == std::make_pair(std::string("flasks"), std::size_t{1}));
    CHECK(sorted.find_closest("flaskk", 1) == std::make_pair(std::string("flask"), std::size_t{1}));
  }
  SUBCASE("bounds") {
    BkTree t;
    for (const char* w : {"flask", "flasks", "numpy"}) t.insert(w);
    CHECK_FALSE(t.find_closest("flaskk", 0));
    CHECK(t.find_closest("numpy", 0) == std::make_pair(std::string("numpy"), std::size_t{0}));
    // An exact match wins even after a near word was examined.
    CHECK(t.find_closest("flasks", 2) == std::make_pair(std::string("flasks"), std::size_t{0}));
    CHECK_FALSE(BkTree{}.find_closest("x", 5));
    // A bound beyond every distance must not overflow the key window.
    CHECK(t.find_closest("zzzzzzzzzz", SIZE_MAX).has_value());
  }
}

TEST_CASE("firewall typo detector") {
  Policy production = Policy::production_defaults();
  ImportValidator validator(production);
  const TypoDetector& detector = validator.typo_detector();
  CHECK(detector.tree().size() == 146);
  CHECK(detector.tree().root_word() == "abc");
  using Found = std::pair<std::string, std::size_t>;
  CHECK(detector.detect("reqeusts", 2) == Found{"requests", 0});
  CHECK(detector.detect("requets", 2) == Found{"requests", 1});
  CHECK(detector.detect("tensorflow", 2) == Found{"tensorflow", 1});
  CHECK(detector.detect("Flask", 2) == Found{"flask", 1});

  TypoDetector empty({}, {});
  CHECK(empty.is_empty());
  CHECK_FALSE(empty.detect("requests", 10));

  // A later record decides the package a typo stands for; empty typos are skipped.
  TypoDetector later({}, {{"first", {"x1", ""}}, {"second", {"x1"}}});
  CHECK(later.tree().size() == 1);
  CHECK(later.detect("x1", 0) == Found{"second", 0});
}

TEST_CASE("firewall package-name typosquat check") {
  struct Case { std::string name; std::string intended; double similarity; };
  const std::vector<Case> positives = {
      {"request", "requests", 0.875},     {"requestss", "requests", 1 - 1.0 / 9},
      {"numpi", "numpy", 0.8},             {"boto", "boto3", 0.8},
      {" requests", "requests", 1 - 1.0 / 9}, {"REQUEST", "requests", 0.875},
      {"requ\u00fcsts", "requests", 1 - 1.0 / 9},
  };
  for (const Case& c : positives) {
    CAPTURE(c.name);
    auto r = check_package_typosquat(c.name);
    REQUIRE(r.has_value());
    CHECK(r->intended_package == c.intended);
    CHECK(r->similarity == doctest::Approx(c.similarity).epsilon(1e-12));
  }
  for (std::string name : {"reqeusts", "Requests", "FLASK", ".requests", "", "starlet", "uvicron", "zzz"}) {
    CAPTURE(name);
    CHECK_FALSE(check_package_typosquat(name));
  }
  for (std::string_view table_name : kPopularPackages) CHECK_FALSE(check_package_typosquat(table_name));
  CHECK(kPopularPackages.size() == 26);
  // The dotted capital I lowers to two characters (three bytes), which moves
  // the similarity: "İ" + "request" has distance 3 to "requests" over 10 bytes.
  CHECK_FALSE(check_package_typosquat("\u0130request"));
  CHECK(kolma::core::lower_full("\u0130X") == "i\u0307x");
  CHECK_FALSE(check_package_typosquat(std::string(1 << 20, 'r')));
}
