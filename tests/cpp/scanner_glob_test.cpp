/*
 * Tests the scanner's glob dialect. Glob::compile turns a pattern into a matcher or an error, and
 * matches checks a whole text against the compiled pattern. The cases cover wildcards that cross
 * `/`, `**` as whole path components, character classes with no escape character, and matching by
 * character rather than by byte. They also cover the exact wording and position of compile errors,
 * and a pattern that naive backtracking would take too long on.
 */
#include <doctest/doctest.h>

#include <string>

#include "atlas/scanner/glob.hpp"

using kolma::atlas::Glob;

namespace {

struct MatchCase {
  const char* pattern;
  const char* text;
  bool expected;
};

}  // namespace

TEST_CASE("scanner glob: whole-text matching of the dialect") {
  const MatchCase cases[] = {
      // `*` and `?` cross `/` and match a leading dot.
      {"*.py", "a.py", true},
      {"*.py", "pkg/sub/a.py", true},
      {"pkg/*", "pkg/sub/x.py", true},
      {"*", ".hidden", true},
      {"?env", ".env", true},
      {"a?c", "a/c", true},
      {"a?c", "ac", false},
      // Whole text only: no prefix, suffix or substring matches.
      {"*.py", "a.pyc", false},
      {"*.py", "x.py.bak", false},
      {"abc", "abcd", false},
      {"bc", "abc", false},
      // Case-sensitive.
      {"README", "readme", false},
      {"*.PY", "x.py", false},
      // `**` as whole components.
      {"**/test_*.py", "test_a.py", true},
      {"**/test_*.py", "a/b/test_a.py", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "", true},
      {"**", "x/y.py", true},
      // Classes.
      {"[abc].py", "b.py", true},
      {"[a-c].py", "d.py", false},
      {"[!a-c].py", "d.py", true},
      {"[!a-c].py", "a.py", false},
      {"[]].py", "].py", true},
      {"[!]].py", "].py", false},
      {"[a-].py", "-.py", true},
      {"kolma-[0-9]*", "kolma-2.py", true},
      {"kolma-[0-9]*", "kolma-x.py", false},
      {"*.egg-info", "foo.egg-info", true},
      // No escape character: a backslash is itself.
      {"\\*", "\\abc", true},
      // Characters, not bytes.
      {"?", "\xC3\xA9", true},
      {"\xC3\xA9?", "\xC3\xA9z", true},
      // Spaces are ordinary characters.
      {" *.py", "x.py", false},
      {" *.py", " x.py", true},
  };
  for (const MatchCase& c : cases) {
    CAPTURE(c.pattern);
    CAPTURE(c.text);
    auto glob = Glob::compile(c.pattern);
    // Every pattern above is valid, so a compile failure stops the case rather than reading an
    // empty result.
    REQUIRE(glob.has_value());
    CHECK(glob->matches(std::string(c.text)) == c.expected);
  }
}

TEST_CASE("scanner glob: compile errors name the position and a fixed message") {
  struct ErrorCase {
    const char* pattern;
    const char* text;
  };
  const ErrorCase cases[] = {
      {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
      {"a/***.py", "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`"},
      {"a**", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"a/**b", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
      {"x**/y", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"[abc", "Pattern syntax error near position 0: invalid range pattern"},
      {"ab[", "Pattern syntax error near position 2: invalid range pattern"},
      {"[!", "Pattern syntax error near position 0: invalid range pattern"},
      {"[]", "Pattern syntax error near position 0: invalid range pattern"},
      {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
      // Positions count characters, not bytes.
      {"\xC3\xA9\xC3\xA9[", "Pattern syntax error near position 2: invalid range pattern"},
  };
  for (const ErrorCase& c : cases) {
    CAPTURE(c.pattern);
    auto glob = Glob::compile(c.pattern);
    REQUIRE_FALSE(glob.has_value());
    // to_string gives the full message, so both the position and the fixed wording are compared.
    CHECK(glob.error().to_string() == c.text);
  }
}

// Backtracking that retried every split of the 400 characters among the stars would search
// exponentially before failing. The case with the trailing `b` checks that the matcher still finds
// a real match.
TEST_CASE("scanner glob: many wildcards against a long text finish without backtracking blow-up") {
  auto glob = Glob::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  REQUIRE(glob.has_value());
  CHECK_FALSE(glob->matches(std::string(400, 'a')));
  CHECK(glob->matches(std::string(400, 'a') + "b"));
}
