#include <doctest/doctest.h>

#include <string>

#include "atlas/scanner/gitignore.hpp"

using kolma::atlas::Gitignore;
using kolma::atlas::IgnoreMatch;

TEST_CASE("scanner gitignore: rule syntax and last-match-wins") {
  struct Case {
    const char* rules;
    const char* path;
    bool is_dir;
    IgnoreMatch expected;
  };
  constexpr auto I = IgnoreMatch::Ignore;
  constexpr auto W = IgnoreMatch::Whitelist;
  constexpr auto N = IgnoreMatch::None;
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
      {"trail  \t", "trail", false, I},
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
  };
  for (const Case& c : cases) {
    CAPTURE(c.rules);
    CAPTURE(c.path);
    CHECK(Gitignore::parse(c.rules).matched(std::string_view(c.path), c.is_dir) == c.expected);
  }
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
