/*
 * Checks `IgnoreFilter`, built from a project root and configured globs plus the lines of the
 * root's `.kolmaignore`, which is read when the filter is built, so each test writes it first.
 * Built-in directory names are tested against whole path components below the root only. Globs are
 * matched on the `/`-rooted path below the root or on the file name, never on the root's
 * ancestors. An unreadable or non-UTF-8 ignore file adds no patterns, while configured ones still
 * apply.
 */
#include <doctest/doctest.h>

#include <string_view>

#include "atlas/scanner/filter.hpp"
#include "scanner_fixture.hpp"

using kolma::atlas::IgnoreFilter;
using namespace std::string_view_literals;
namespace fs = std::filesystem;
namespace t = kolma::test;

TEST_CASE("scanner filter: built-in directory names below the root") {
  // The root is never created, so there is no `.kolmaignore` and only built-in names apply.
  t::TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  const IgnoreFilter filter(root, {});
  struct Case {
    const char* relative;
    bool ignored;
  };
  // Names match whole components: "builder" and "env.py" pass, "Build" passes since the match is
  // case-sensitive.
  const Case cases[] = {
      {"a.py", false},
      {"pkg/mod.py", false},
      {"venv/a.py", true},
      {"pkg/__pycache__/a.py", true},
      {"x.egg-info/a.py", true},
      {"node_modules/x.py", true},
      {"site-packages/m.py", true},
      {"build/b.py", true},
      {"builder/b.py", false},
      {"env.py", false},
      {"kolma-2.py", true},   // the glob entry matches the file name itself
      {"kolma-x.py", false},
      {"Build/b.py", false},  // exact, case-sensitive
  };
  for (const Case& c : cases) {
    CAPTURE(c.relative);
    CHECK(filter.is_ignored(root / c.relative) == c.ignored);
  }
}

TEST_CASE("scanner filter: the root's own ancestors never count as built-in names") {
  t::TempDir tmp;
  // Each root lies below a directory with a built-in name, yet files directly in it pass while its
  // own "dist" is still ignored.
  for (const char* root_rel : {"build/app", "env/project", "srv/.venv/app", "kolma-1/app"}) {
    CAPTURE(root_rel);
    const fs::path root = tmp.path() / root_rel;
    const IgnoreFilter filter(root, {});
    CHECK_FALSE(filter.is_ignored(root / "a.py"));
    CHECK(filter.is_ignored(root / "dist" / "a.py"));
  }
  // A path outside the root is judged on all its components.
  const IgnoreFilter filter(tmp.path() / "proj", {});
  // With no root to strip, "venv" here is judged like any component.
  CHECK(filter.is_ignored("/elsewhere/venv/x.py"));
}

TEST_CASE("scanner filter: .kolmaignore lines and configured patterns") {
  t::TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  // The first line has surrounding spaces and a CRLF ending, and the last has no newline.
  t::write_file(root, ".kolmaignore",
                "  *.gen.py  \r\n"
                "# a comment\n"
                "\n"
                "[bad\n"
                "!keep.py\n"
                "*/generated/*");

  SUBCASE(".kolmaignore: trimmed globs, comments and bad globs skipped, `!` literal") {
    const IgnoreFilter filter(root, {});
    CHECK(filter.custom_pattern_count() == 3);
    CHECK(filter.is_ignored(root / "x.gen.py"));
    CHECK(filter.is_ignored(root / "pkg/generated/x.py"));
    CHECK(filter.is_ignored(root / "!keep.py"));
    CHECK_FALSE(filter.is_ignored(root / "keep.py"));
    CHECK_FALSE(filter.is_ignored(root / "x.py"));
  }
  SUBCASE("configured patterns are taken as written and matched on the path below the root or the name") {
    // "[bad" is dropped, leaving four configured patterns beside the file's three.
    const IgnoreFilter filter(root, {" *.cfg.py", "__pycache__", "*tests*", "[bad", "*_pb2.py"});
    CHECK(filter.custom_pattern_count() == 3 + 4);
    CHECK_FALSE(filter.is_ignored(root / "x.cfg.py"));  // the leading space is kept
    CHECK(filter.is_ignored(root / " x.cfg.py"));
    CHECK(filter.is_ignored(root / "pkg/tests/a.py"));  // `*` crosses `/`
    CHECK(filter.is_ignored(root / "pkg/my_tests_util.py"));
    CHECK(filter.is_ignored(root / "api_pb2.py"));
    // "__pycache__" as a glob matches only that exact name, not "__pycache__.py".
    CHECK_FALSE(filter.is_ignored(root / "pkg/__pycache__.py"));
  }
}

TEST_CASE("scanner filter: patterns are never matched against the directories above the root") {
  t::TempDir tmp;
  struct Case {
    const char* pattern;
    const char* relative;
    bool ignored;
  };
  // Each root sits below directories named "tests" or containing "xx", so any match on those
  // ancestors would flip the expected results.
  const Case cases[] = {
      {"*tests*", "app/main.py", false},
      {"*tests*", "app/tests/a.py", true},
      {"*xx*", "main.py", false},
      {"*xx*", "pkg/xx_util.py", true},
      {"*/generated/*", "generated/x.py", true},  // a directory at the top of the project
      {"*/proj/*", "main.py", false},            // the root's own name lies above it
      {"/*", "main.py", true},                   // the path below the root starts at its `/`
  };
  for (const char* above : {"tests-area/xx", "srv/tests/xx"}) {
    const fs::path root = tmp.path() / above / "proj";
    for (const Case& c : cases) {
      CAPTURE(above);
      CAPTURE(c.pattern);
      CAPTURE(c.relative);
      CHECK(IgnoreFilter(root, {c.pattern}).is_ignored(root / c.relative) == c.ignored);
    }
  }
  // The same lines in `.kolmaignore`.
  const fs::path root = tmp.path() / "tests-area" / "proj";
  // The root's ancestors include "tests-area", which must not match either.
  t::write_file(root, ".kolmaignore", "*tests*\n");
  CHECK_FALSE(IgnoreFilter(root, {}).is_ignored(root / "main.py"));
  CHECK(IgnoreFilter(root, {}).is_ignored(root / "tests/a.py"));
}

TEST_CASE("scanner filter: a .kolmaignore that is not UTF-8 contributes nothing") {
  t::TempDir tmp;
  const fs::path root = tmp.path() / "proj";
  // One invalid byte drops the whole file, its valid first line included; the configured pattern
  // still counts.
  t::write_file(root, ".kolmaignore", "*.gen.py\n\xff\xfe\n");
  const IgnoreFilter filter(root, {"*_pb2.py"});
  CHECK(filter.custom_pattern_count() == 1);
  CHECK_FALSE(filter.is_ignored(root / "x.gen.py"));
  CHECK(filter.is_ignored(root / "x_pb2.py"));
}

TEST_CASE("scanner filter: what git reads as no part of a rule is no part of a .kolmaignore glob") {
  // The same file is read as gitignore rules too: each line's glob is the rule git reads there.
  const std::string_view files[] = {
      "\xEF\xBB\xBF*.gen.py\n"sv,    // a byte-order mark opening the file
      "*.gen.py\0junk\n\0*.py\n"sv,  // a NUL, which ends the line's rule
  };
  // A fresh directory per text, so each `.kolmaignore` is judged alone; both yield just
  // "*.gen.py", and the NUL-led line yields nothing.
  for (const std::string_view text : files) {
    CAPTURE(text);
    t::TempDir tmp;
    const fs::path root = tmp.path() / "proj";
    t::write_file(root, ".kolmaignore", text);
    const IgnoreFilter filter(root, {});
    CHECK(filter.custom_pattern_count() == 1);
    CHECK(filter.is_ignored(root / "x.gen.py"));
    CHECK_FALSE(filter.is_ignored(root / "y.py"));
  }
}
