#include <doctest/doctest.h>

#include <span>
#include <string>
#include <string_view>

#include "atlas/scanner/gitignore.hpp"

using kolma::atlas::Gitignore;
using kolma::atlas::IgnoreMatch;
using namespace std::string_view_literals;

namespace {

// A file's text, a path below its directory, and the file's verdict on it.
struct Case {
  std::string_view rules;  // NUL bytes included
  const char* path;
  bool is_dir;
  IgnoreMatch expected;
};
constexpr auto I = IgnoreMatch::Ignore;
constexpr auto W = IgnoreMatch::Whitelist;
constexpr auto N = IgnoreMatch::None;

void check_verdicts(std::span<const Case> cases) {
  for (const Case& c : cases) {
    CAPTURE(c.rules);
    CAPTURE(c.path);
    CHECK(Gitignore::parse(c.rules).matched(std::string_view(c.path), c.is_dir) == c.expected);
  }
}

}  // namespace

TEST_CASE("scanner gitignore: rule syntax and last-match-wins") {
  const Case cases[] = {
      // A pattern without `/` names an entry at any depth.
      {"*.log", "a.log", false, I},
      {"*.log", "x/y/a.log", false, I},
      // A leading or inner `/` anchors to the file's directory; `*` stays in one component.
      {"/build", "build", true, I},
      {"/build", "x/build", true, N},
      {"doc/*.txt", "doc/a.txt", false, I},
      {"doc/*.txt", "doc/x/a.txt", false, N},
      {"doc/*.txt", "x/doc/a.txt", false, N},
      {"?.py", "a.py", false, I},
      {"a?b", "a/b", false, N},
      // Directory-only rules.
      {"out/", "out", true, I},
      {"out/", "out", false, N},
      // Negation, and the last matching rule decides.
      {"*.py\n!keep.py", "keep.py", false, W},
      {"*.py\n!keep.py", "other.py", false, I},
      {"!keep.py\n*.py", "keep.py", false, I},
      // `**` forms.
      {"**/cache", "a/b/cache", true, I},
      {"**/cache", "cache", true, I},
      {"a/**/b", "a/b", false, I},
      {"a/**/b", "a/x/y/b", false, I},
      {"logs/**", "logs/x/y.txt", false, I},
      {"logs/**", "logs", true, N},
      // Comments, blanks, escapes, trailing blanks, CRLF.
      {"# comment\n\n", "# comment", false, N},
      {"\\#file", "#file", false, I},
      {"\\!x", "!x", false, I},
      {"trail  ", "trail", false, I},
      {"sp\\ ", "sp ", false, I},
      {"*.log\r\n", "a.log", false, I},
      {"/", "x", false, N},
      // Case-sensitive.
      {"Foo.py", "foo.py", false, N},
      // Classes, POSIX classes; an unclosed class drops its rule only.
      {"[a-c]*.py", "b1.py", false, I},
      {"[!a-c]*.py", "b1.py", false, N},
      {"[[:digit:]]*.py", "1x.py", false, I},
      {"[abc", "[abc", false, N},
      {"[abc\n*.tmp", "x.tmp", false, I},
      // Lines beyond ASCII: decoded, invalid bytes read as U+FFFD on both sides.
      {"caf\xc3\xa9*.py", "caf\xc3\xa9_x.py", false, I},
      {"[\xc3\xa9" "e]t\xc3\xa9/", "et\xc3\xa9", true, I},
      {"\xff*.py", "x/\xfe.py", false, I},
      {"!\xc3\xa9.py\n*.py", "\xc3\xa9.py", false, I},
      {"*.py\n!\xc3\xa9.py", "\xc3\xa9.py", false, W},
  };
  check_verdicts(cases);
}

TEST_CASE("scanner gitignore: lines are read as git reads them") {
  // Each verdict is git's (`git check-ignore --no-index`, git 2.39) for the
  // same line in a `.gitignore`.
  const Case cases[] = {
      // A byte-order mark opening the file is no part of its first rule; elsewhere it is.
      {"\xEF\xBB\xBF" "a.txt", "a.txt", false, I},
      {"\xEF\xBB\xBF" "#a.txt", "#a.txt", false, N},
      {"x\n\xEF\xBB\xBF" "a.txt", "a.txt", false, N},
      // Only trailing spaces are dropped: a tab is part of the pattern.
      {"*\t", "x.txt", false, N},
      {"*\t", "x.txt\t", false, I},
      {"trail  \t", "trail", false, N},
      {"trail \t ", "trail \t", false, I},
      // A final `/` marks directories whatever comes before it; a pattern
      // ending in a lone backslash matches nothing.
      {"d\\\\/", "d\\", true, I},
      {"d\\\\/", "d\\", false, N},
      {"d\\\\/", "sub/d\\", true, I},
      {"a\\/", "a\\", true, N},
      {"b\\", "b\\", false, N},
      {"b\\\\", "b\\", false, I},
      // A reversed range holds its first character.
      {"[z-a]", "z", false, I},
      {"[z-a]", "a", false, N},
      {"x[z-a]y", "xzy", false, I},
      // `[:` that no `:]` closes before the first `]` opens no character class.
      {"[[:x]", "[", false, I},
      {"[[:x]", "x", false, I},
      {"a[[:x]", "a:", false, I},
      {"a[[:x]", "a]", false, N},
      {"a[[:]]", "a[]", false, I},
      {"a[[:a]b:]]", "a:b:]]", false, I},
      {"a[[:digit:]-z]", "a-", false, I},
      {"a[[:nope:]]", "a[", false, N},
      // A NUL ends the line's rule: what follows it on the line, a `/` or a
      // class's `]` included, is no part of it; what comes before it is read
      // as any rule is.
      {"a.py\0junk"sv, "a.py", false, I},
      {"a.py\0junk"sv, "a.pyjunk", false, N},
      {"a.py\0junk\r\n"sv, "a.py", false, I},
      {"\0a.py"sv, "a.py", false, N},
      {"*.py\n!a.py\0junk"sv, "a.py", false, W},
      {"*.py\n!\0a.py"sv, "a.py", false, I},
      {"a  \0junk"sv, "a", false, I},
      {"a\\ \0junk"sv, "a ", false, I},
      {"a\\\0*"sv, "a*", false, N},
      {"x\0/y"sv, "sub/x", false, I},
      {"f\0/"sv, "f", false, I},
      {"[ab\0]"sv, "a", false, N},
      // A CR before the NUL ends no line: it is part of the rule.
      {"a.py\r\0junk"sv, "a.py\r", false, I},
      {"a.py\r\0junk"sv, "a.py", false, N},
  };
  check_verdicts(cases);
}

TEST_CASE("scanner gitignore: long wildcard rules cost no more than the paths they meet") {
  auto rule = [](int runs) {
    std::string text = "**/";
    for (int i = 0; i < runs; ++i) text += "x*";
    return text + "y";
  };
  // Longer than any path the walk can meet: never a match, dropped unread.
  CHECK(Gitignore::parse(rule(100000)).empty());
  CHECK(Gitignore::parse(rule(100000) + "\n*.tmp").size() == 1);

  const Gitignore rules = Gitignore::parse(rule(200));
  REQUIRE(rules.size() == 1);
  const std::string hit = "a/" + std::string(200, 'x') + "zy";
  const std::string short_by_one = "a/" + std::string(199, 'x') + "zy";
  CHECK(rules.matched(std::string_view(hit), false) == IgnoreMatch::Ignore);
  CHECK(rules.matched(std::string_view(short_by_one), false) == IgnoreMatch::None);
  // A path that needs the characters decoded takes the same road.
  CHECK(rules.matched(std::string_view("\xc3\xa9/" + std::string(200, 'x') + "y"), false) == IgnoreMatch::Ignore);
  CHECK(rules.matched(std::string_view("\xff/" + std::string(200, 'x') + "\xff" + "y"), false) == IgnoreMatch::Ignore);
}

TEST_CASE("scanner gitignore: the memory rules hold is counted, and bounded by the room given") {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "build-output-" + std::to_string(100000 + i) + "/generated/never-matched-*.tmp\n";
  const Gitignore rules = Gitignore::parse(text);
  REQUIRE(rules.size() == 20000);
  // About the rule's text and a hundred-odd bytes: a rule used to take over a kilobyte.
  CHECK(rules.held_bytes() > 20000 * 50);
  CHECK(rules.held_bytes() < 20000 * (50 + 200));
  CHECK(rules.matched(std::string_view("build-output-100007/generated/never-matched-x.tmp"), false) ==
        IgnoreMatch::Ignore);
  CHECK(rules.matched(std::string_view("build-output-100007/generated/other.tmp"), false) == IgnoreMatch::None);

  // Past the room, the file's rules are not known at all; within it, they are all there.
  CHECK_FALSE(Gitignore::parse(text, nullptr, rules.held_bytes() - 1).has_value());
  const auto fitting = Gitignore::parse(text, nullptr, rules.held_bytes());
  REQUIRE(fitting.has_value());
  CHECK(fitting->size() == 20000);
}
