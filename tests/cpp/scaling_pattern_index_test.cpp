// Many call patterns matched at once: the indexes give exactly what trying
// every pattern in turn gives.
#include <doctest/doctest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "atlas/analysis/fastapi/call_pattern_index.hpp"
#include "atlas/analysis/fastapi/pattern_trie.hpp"

using namespace kolma::atlas;

namespace {

// The reference: every pattern tried in turn, as the rules describe it.
std::vector<uint32_t> each_pattern(const std::vector<CallPattern>& patterns, std::string_view callee) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < patterns.size(); ++i) {
    const CallPattern& p = patterns[i];
    if (p.is_prefix_match ? callee.starts_with(p.pattern) : callee == p.pattern) out.push_back(i);
  }
  return out;
}

std::vector<uint32_t> each_substring(const std::vector<std::string>& texts, std::string_view subject) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < texts.size(); ++i) {
    if (subject.find(texts[i]) != std::string_view::npos) out.push_back(i);
  }
  return out;
}

// Short texts over a few bytes, so that texts often share prefixes, contain
// one another and repeat; a byte above 0x7f checks that bytes compare unsigned.
std::string random_text(std::mt19937& rng, std::size_t max_length) {
  static constexpr std::string_view kBytes = "ab.(\xc3";
  std::string out(std::uniform_int_distribution<std::size_t>(0, max_length)(rng), ' ');
  for (char& c : out) c = kBytes[std::uniform_int_distribution<std::size_t>(0, kBytes.size() - 1)(rng)];
  return out;
}

CallPattern call_pattern(std::string text, bool prefix) {
  CallPattern p;
  p.pattern = std::move(text);
  p.is_prefix_match = prefix;
  return p;
}

}  // namespace

TEST_CASE("call pattern index: exact and prefix patterns") {
  const std::vector<CallPattern> patterns = {
      call_pattern("requests.", true), call_pattern("requests", false), call_pattern("time.sleep", false),
      call_pattern("time.sleep", true), call_pattern("", true),          call_pattern("", false),
      call_pattern("requests.", true)};
  const CallPatternIndex index(patterns);
  struct Case {
    std::string callee;
    std::vector<uint32_t> ids;
  };
  for (const Case& c : std::vector<Case>{{"requests.get", {0, 4, 6}},
                                         {"requests", {1, 4}},
                                         {"requests_mock.get", {4}},
                                         {"Requests.get", {4}},
                                         {"time.sleep", {2, 3, 4}},
                                         {"time.sleep_ms", {3, 4}},
                                         {"", {4, 5}}}) {
    CAPTURE(c.callee);
    std::vector<uint32_t> ids;
    index.matching(c.callee, ids);
    CHECK(ids == c.ids);
  }

  // Only the patterns whose scope lists flag the scope are indexed.
  std::vector<CallPattern> scoped = {call_pattern("a", false), call_pattern("a", false), call_pattern("a", true)};
  scoped[1].forbidden_scopes = {ScopeKind::Endpoint};
  scoped[2].allowed_scopes = {ScopeKind::Dependency};
  std::vector<uint32_t> ids;
  CallPatternIndex(scoped, ScopeKind::Endpoint).matching("a", ids);
  CHECK(ids == std::vector<uint32_t>{1, 2});
  CHECK(CallPatternIndex(scoped, ScopeKind::Dependency).empty());
  CallPatternIndex(scoped, ScopeKind::Middleware).matching("ab", ids);
  CHECK(ids == std::vector<uint32_t>{2});
}

TEST_CASE("pattern trie: texts contained in a subject, each reported once") {
  PatternTrie trie;
  const std::vector<std::string> texts = {"execute", "session.execute", "", "cute", "ex", "e", "cute"};
  for (uint32_t i = 0; i < texts.size(); ++i) trie.add(texts[i], i);
  trie.link_suffixes();
  std::vector<uint32_t> ids;
  trie.contained_in("session.execute", ids);
  std::ranges::sort(ids);
  CHECK(ids == std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6});
  ids.clear();
  trie.contained_in("eeee", ids);
  CHECK(ids == std::vector<uint32_t>{2, 5});  // "e" found four times, reported once
  ids.clear();
  trie.contained_in("", ids);
  CHECK(ids == std::vector<uint32_t>{2});
}

TEST_CASE("call pattern index and pattern trie agree with trying every pattern, on random texts") {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 200; ++round) {
    std::vector<CallPattern> patterns;
    std::vector<std::string> texts;
    const int count = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < count; ++i) {
      patterns.push_back(call_pattern(random_text(rng, 5), std::bernoulli_distribution(0.5)(rng)));
      texts.push_back(patterns.back().pattern);
    }
    const CallPatternIndex index(patterns);
    PatternTrie trie;
    for (uint32_t i = 0; i < texts.size(); ++i) trie.add(texts[i], i);
    trie.link_suffixes();
    std::vector<uint32_t> ids;
    for (int probe = 0; probe < 50; ++probe) {
      const std::string subject = random_text(rng, 9);
      CAPTURE(subject);
      index.matching(subject, ids);
      REQUIRE(ids == each_pattern(patterns, subject));
      ids.clear();
      trie.contained_in(subject, ids);
      std::ranges::sort(ids);
      REQUIRE(ids == each_substring(texts, subject));
    }
  }
}
