#include <doctest/doctest.h>

#include <random>
#include <string>
#include <string_view>

#include "atlas/scanner/gitignore.hpp"
#include "atlas/scanner/glob.hpp"
#include "atlas/scanner/path_parts.hpp"
#include "atlas/scanner/wildcard.hpp"

using kolma::atlas::decode_utf8;
using kolma::atlas::Gitignore;
using kolma::atlas::Glob;
using kolma::atlas::PathParts;

namespace {

// Texts where byte matching could part from character matching: non-ASCII,
// invalid and truncated sequences, a real U+FFFD, `/` in every position.
const std::string_view kTexts[] = {
    "",
    "a",
    "abc",
    "abcabc",
    "a.py",
    "x.py",
    "xa.pyc",
    "pkg/a.py",
    "a/b/x.py",
    "/abs/x.py",
    "a//b.py",
    "//",
    "/",
    ".env",
    ".env.local",
    "x/.env",
    "id_rsa",
    "id_rsa.pub",
    "keys/id_rsa",
    "my_password.txt",
    "pkg/password/x.py",
    "mid",
    "amidb",
    "a/mid/b",
    "cache",
    "a/cache",
    "cache/x",
    "a/b",
    "a/x/b",
    "xa/bz",
    "xa/by/z",
    "foo.egg-info",
    "x/foo.egg-info",
    "kolma-1",
    "kolma-",
    "\xC3\xA9.py",                // é.py
    "caf\xC3\xA9/\xC3\xA9",       // café/é
    "\xE2\x82\xAC",               // €
    "x\xE2\x82\xACy",             // x€y
    "\xFF.py",                    // invalid byte
    "a/\xFF/x.py",
    "a\xE2\x82.py",               // truncated sequence before ASCII
    "\xE2\xE2\x82\xAC",           // truncated sequence before a whole one
    "\xC3",                       // truncated at the end
    "\xC3\xA9\xC3",
    "\xEF\xBF\xBD.py",            // a real U+FFFD
    "\xFF\xEF\xBF\xBD",
    "\xED\xA0\x80",               // an encoded surrogate: invalid
    "\xF0\x9F\x98\x80/x",         // four-byte character
    // Names ignore files commonly hold, at the top and below it.
    "x.pyc",
    "a/.x.swp",
    ".coverage.1",
    "a/__pycache__",
    "a/b~",
    "1.py",
    "a/\xC3\xA9",
    "\xC3\xA9x",
    "a/\xEF\xBF\xBD",
};

}  // namespace

TEST_CASE("scanner wildcard: byte matching agrees with character matching") {
  struct GlobCase {
    const char* pattern;
    bool byte_matched;  // whether the pattern's shape is matched on bytes
  };
  const GlobCase globs[] = {
      {"", true},
      {"abc", true},
      {"*", true},
      {"**", true},
      {".env", true},
      {".env.*", true},
      {"*.py", true},
      {"*.secret", true},
      {"id_rsa*", true},
      {"*password*", true},
      {"*.egg-info", true},
      {"\xC3\xA9*", true},
      {"*\xC3\xA9", true},
      {"*\xC3\xA9*", true},
      {"*\xE2\x82\xAC*", true},
      {"a/*", true},
      {"*/b", true},
      {"*a/b*", true},
      {"a/**", true},
      {"**/x.py", true},
      {"**/*.py", true},
      {"**/mid*", false},          // the run after the name may cross `/`
      {"*\xFF*", false},           // read as U+FFFD, which invalid bytes also decode to
      {"*\xEF\xBF\xBD*", false},
      {"\xEF\xBF\xBD.py", false},
      {"kolma-[0-9]*", false},
      {"?x", false},
      {"*a*b*", false},
      {"a/**/b", false},
      {"x*.py*", false},
  };
  for (const GlobCase& g : globs) {
    CAPTURE(g.pattern);
    auto glob = Glob::compile(g.pattern);
    REQUIRE(glob.has_value());
    CHECK(glob->has_byte_matcher() == g.byte_matched);
    for (std::string_view text : kTexts) {
      CAPTURE(text);
      CHECK(glob->matches(text) == glob->matches(std::u32string_view(decode_utf8(text))));
    }
  }

  // Gitignore rules: runs that stop at `/`, names matched at any depth.
  const char* rules[] = {
      "*.py",   "x.py",  "/x.py",  "a/*.py", "*",       "\xC3\xA9*", "*\xC3\xA9", "*mid*", "mid*",
      "/anch*", "a/",    "cache/", "**/cache", "cache/**", "a/**/b", "*/x",     "x*/",   "*a/b*",
      "/*a/b*", "\\*x",  "[ab]*",  "**",     "*\xFF*",  "a*/b",    "/*mid*",  "!*.py", "/a*",
      "/*.py",  "/*/x",
      // Rules whose ends are classes, any character or characters beyond ASCII.
      "*.py[cod]", ".*.sw?", "[!a]*", "*[\xC3\xA9]", "[a-\xC3\xA9]*", "\xC3\xA9", "*\xEF\xBF\xBD", "*\xFF",
      "__pycache__", ".coverage*", "*~", "?", "[[:digit:]]*", "**/[ab]", "a/[ab]", "x*[!/]",
  };
  for (const char* rule : rules) {
    CAPTURE(rule);
    const Gitignore ignore = Gitignore::parse(rule);
    for (std::string_view text : kTexts) {
      CAPTURE(text);
      for (bool is_dir : {false, true}) {
        CHECK(ignore.matched(text, is_dir) == ignore.matched(std::u32string_view(decode_utf8(text)), is_dir));
      }
    }
  }
}

TEST_CASE("scanner path parts: leading components found without splitting agree with splitting") {
  const char* roots[] = {"/", "/a", "/a/b", "/a/./b/", "a", "a/b", ".", ""};
  const char* paths[] = {"/a/b/c.py", "/a//b/c", "/a/b", "/a/bc/d", "/a", "/", "a/b/c", "./a/b", "a", "", "/x/a/b"};
  for (const char* root : roots) {
    const PathParts parts = PathParts::of(root);
    for (const char* path : paths) {
      CAPTURE(root);
      CAPTURE(path);
      CHECK(parts.leads(path) == PathParts::of(path).below(parts).has_value());
    }
  }
}

TEST_CASE("scanner wildcard: ignore rules judge random paths on their bytes as on their characters") {
  // The byte path passes a rule over at its gate (lengths, end bytes, last
  // component) before matching; the character path tries every rule. Pieces
  // chosen to reach each gate: classes, `?`, `**`, `/`, and bytes beyond
  // ASCII, invalid and truncated ones included.
  static const std::string_view kRulePieces[] = {
      "*", "**", "?", "[ab]", "[!a]", "[a-c]", "[a-z]", "[ -~]", "[[:digit:]]", "[\xC3\xA9]", "[a-\xC3\xA9]", "[/]", "/", "**/", "/**",
      "a", "b", ".", "py", "~", "!", "\\*", "\\", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
      "\xFF",
  };
  static const std::string_view kPathPieces[] = {
      "a", "b", "c", "y", "9", "1", "/", ".", "py", "~", "[",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xFF", "\xE2\x82",
  };
  std::mt19937 rng(20261217);
  const auto pieces = [&](const auto& from, int most) {
    std::string out;
    for (int n = std::uniform_int_distribution<int>(0, most)(rng); n > 0; --n) {
      out += from[std::uniform_int_distribution<std::size_t>(0, std::size(from) - 1)(rng)];
    }
    return out;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string rules;
    for (int n = std::uniform_int_distribution<int>(1, 4)(rng); n > 0; --n) rules += pieces(kRulePieces, 5) + "\n";
    const Gitignore ignore = Gitignore::parse(rules);
    for (int probe = 0; probe < 20; ++probe) {
      const std::string path = pieces(kPathPieces, 6);
      for (bool is_dir : {false, true}) {
        if (ignore.matched(std::string_view(path), is_dir) !=
            ignore.matched(std::u32string_view(decode_utf8(path)), is_dir)) {
          CAPTURE(rules);
          CAPTURE(path);
          CAPTURE(is_dir);
          FAIL("the verdicts differ");
        }
      }
    }
  }
}
