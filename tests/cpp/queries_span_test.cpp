/*
 * Tests the span-level file queries: read_span reads a line range under a byte budget,
 * glob_python_files lists Python files that match a glob, and grep_spans finds literal line
 * matches. Every case works on real files in a temporary project. Symlinks and an outside
 * directory check that only files inside the project root, and not denied by security rules, are
 * read. The cases also pin down line-ending handling, UTF-8 failures, zero limits, invalid
 * patterns and the exact text of each error.
 */
#include <doctest/doctest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "atlas/span_queries.hpp"
#include "queries_fixture.hpp"

using namespace kolma::atlas;
using queries_test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string error_text(const AtlasError& e) { return e.message(); }

// Keeps only start lines, since each grep hit spans a single line.
std::vector<uint32_t> lines_of(const std::vector<SpanHit>& hits) {
  std::vector<uint32_t> out;
  for (const SpanHit& h : hits) out.push_back(h.line_start);
  return out;
}

// Collects path strings into a set, as the listing order is not checked.
std::set<std::string> paths_of(const std::vector<fs::path>& paths) {
  std::set<std::string> out;
  for (const fs::path& p : paths) out.insert(p.string());
  return out;
}

}  // namespace

TEST_CASE("queries read_span: line ranges and byte budgets") {
  TempDir project;
  // m.py ends without a final newline. Counting each "\n", its lines are 6, 5, 7 and 4 bytes long.
  project.write("m.py", "x = 1\nabcd\nefghij\nlast");
  project.write("crlf.py", "a\r\nb\r\n");
  project.write("cr.py", "a\rb\r\n\rc");  // classic Mac line ends count as the host counts them
  // A line end split across two reads of the file.
  project.write("split_crlf.py", std::string(64 * 1024 - 1, 'a') + "\r\nb\n");
  project.write("split_cr.py", std::string(64 * 1024 - 1, 'a') + "\rb\r");
  project.write("long.py", std::string(100, 'y') + "\nshort\n");
  const Atlas atlas = project.open();

  struct Case {
    const char* file;
    std::size_t start, end, budget;
    const char* expected;
  };
  // Each returned line ends in "\n", whatever line end it had in the file. In cr.py a lone "\r", a
  // "\r\n" pair and another lone "\r" split the text into a, b, an empty line and c.
  const Case cases[] = {
      {"m.py", 1, 1, 8192, "x = 1\n"},
      {"m.py", 2, 3, 8192, "abcd\nefghij\n"},
      {"m.py", 3, 99, 8192, "efghij\nlast\n"},  // ends past the file; the last line gains its "\n"
      {"m.py", 2, 3, 10, "abcd\n"},             // "efghij\n" would bring the count to 12
      {"m.py", 2, 3, 12, "abcd\nefghij\n"},
      {"crlf.py", 1, 2, 8192, "a\nb\n"},
      {"cr.py", 2, 9, 8192, "b\n\nc\n"},
      {"split_crlf.py", 2, 9, 8192, "b\n"},
      {"split_cr.py", 2, 9, 8192, "b\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.file);
    CAPTURE(c.start);
    CAPTURE(c.budget);
    auto text = read_span(atlas, c.file, c.start, c.end, c.budget);
    REQUIRE_MESSAGE(text.has_value(), (text ? std::string() : error_text(text.error())));
    CHECK(*text == c.expected);
  }

  const std::string root = project.root().string();
  struct Bad {
    const char* file;
    std::size_t start, end, budget;
    std::string message;
  };
  // Each failure's full message is checked. A span that yields no lines, whether past the end,
  // under a zero budget or with a first line larger than the budget, is a parse error rather than
  // an empty string.
  const Bad bad[] = {
      // The range is judged before anything is opened.
      {"missing.py", 0, 1, 8192, "Failed to parse Python file '" + root + "/missing.py': Invalid span range: 0-1"},
      {"missing.py", 5, 3, 8192, "Failed to parse Python file '" + root + "/missing.py': Invalid span range: 5-3"},
      {"m.py", 10, 12, 8192,
       "Failed to parse Python file '" + root + "/m.py': Requested span 10-12 produced no content (file may be shorter)"},
      {"m.py", 1, 1, 0,
       "Failed to parse Python file '" + root + "/m.py': Requested span 1-1 produced no content (file may be shorter)"},
      // A line is never cut to fit the budget.
      {"long.py", 1, 2, 50,
       "Failed to parse Python file '" + root + "/long.py': Requested span 1-2 produced no content (file may be shorter)"},
      {"missing.py", 1, 1, 8192, "I/O error: No such file or directory (os error 2)"},
      // Denied by extension even though it does not exist.
      {"keys/server.pem", 1, 1, 8192,
       "Atlas unavailable: Access to '" + root +
           "/keys/server.pem' is denied by security configuration. The index cannot be guaranteed valid."},
  };
  for (const Bad& b : bad) {
    CAPTURE(b.file);
    auto text = read_span(atlas, b.file, b.start, b.end, b.budget);
    REQUIRE_FALSE(text.has_value());
    CHECK(error_text(text.error()) == b.message);
  }
  // A NUL would cut the path short of what the security filter judged.
  project.write("key.pem", "PRIVATE\n");
  // The string holds 11 bytes including the NUL, so the whole name ends in ".py" while the part
  // before the NUL names the .pem file.
  auto cut = read_span(atlas, std::string("key.pem\0.py", 11), 1, 1, 8192);
  REQUIRE_FALSE(cut.has_value());
  CHECK(error_text(cut.error()) == "I/O error: file name contained an unexpected NUL byte");

  // A denied path gives an Unavailable error that is not recoverable.
  auto denied = read_span(atlas, "keys/server.pem", 1, 1, 8192);
  REQUIRE(denied.error().is<AtlasError::Unavailable>());
  CHECK_FALSE(denied.error().get_if<AtlasError::Unavailable>()->recoverable);
}

TEST_CASE("queries read_span: a line that is not UTF-8 fails only inside the span") {
  TempDir project;
  project.write("bad.py", "ok = 1\nbad = '\xff'\nalso_ok = 2\n");
  const Atlas atlas = project.open();

  auto after = read_span(atlas, "bad.py", 3, 3, 8192);
  REQUIRE(after.has_value());
  CHECK(*after == "also_ok = 2\n");

  auto inside = read_span(atlas, "bad.py", 1, 3, 8192);
  REQUIRE_FALSE(inside.has_value());
  CHECK(inside.error().is<AtlasError::ParseFile>());
  CHECK(error_text(inside.error()) == "Failed to parse Python file '" + project.root().string() +
                                          "/bad.py': Failed to read line 2: stream did not contain valid UTF-8");
}

TEST_CASE("queries read_span: only files inside the project are read") {
  TempDir outside("queries-outside");
  // secret lives outside the project. escape.py links to it, elsewhere links to the whole outside
  // directory, and alias.py links back inside.
  const fs::path secret = outside.write("outside.py", "TOKEN = 'not yours'\n");
  TempDir project;
  project.write("inside.py", "x = 1\n");
  project.link(secret, "escape.py");
  project.link(project.root() / "inside.py", "alias.py");
  project.link(outside.root(), "elsewhere");
  const Atlas atlas = project.open();

  const std::string root = project.root().string();
  const std::string up = "../" + outside.root().filename().string() + "/outside.py";
  struct Case {
    std::string requested;
    std::string named;  // the path the refusal names: the request joined to the root
  };
  // Each escape is refused, whether it goes through "..", an absolute path, a file link or a
  // directory link. The last one is refused even though its target does not exist. Each refusal
  // names the path as requested and joined to the root, not as resolved.
  const Case refused[] = {
      {up, root + "/" + up},
      {secret.string(), secret.string()},
      {"escape.py", root + "/escape.py"},
      {"elsewhere/outside.py", root + "/elsewhere/outside.py"},
      {"pkg/../../" + outside.root().filename().string() + "/missing.py",
       root + "/pkg/../../" + outside.root().filename().string() + "/missing.py"},
  };
  for (const Case& c : refused) {
    CAPTURE(c.requested);
    auto text = read_span(atlas, c.requested, 1, 1, 8192);
    REQUIRE_FALSE(text.has_value());
    REQUIRE(text.error().is<AtlasError::Unavailable>());
    CHECK_FALSE(text.error().get_if<AtlasError::Unavailable>()->recoverable);
    CHECK(error_text(text.error()) == "Atlas unavailable: Access to '" + c.named +
                                          "' is denied by security configuration. The index cannot be guaranteed valid.");
  }

  // Links and absolute paths that stay inside the project are fine.
  for (const std::string& ok : {std::string("alias.py"), root + "/inside.py", std::string("./inside.py")}) {
    CAPTURE(ok);
    auto text = read_span(atlas, ok, 1, 1, 8192);
    REQUIRE_MESSAGE(text.has_value(), (text ? std::string() : error_text(text.error())));
    CHECK(*text == "x = 1\n");
  }
}

TEST_CASE("queries glob_python_files: matching, limits and errors") {
  TempDir project;
  // The expected sets below show that .hidden/, secrets/ and non-.py files are never listed.
  project.write("top.py", "");
  project.write("pkg/a.py", "");
  project.write("pkg/sub/b.py", "");
  project.write("pkg/notes.txt", "");
  project.write(".hidden/c.py", "");
  project.write("secrets/d.py", "");
  const Atlas atlas = project.open();

  struct Case {
    const char* pattern;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"*.py", {"top.py", "pkg/a.py", "pkg/sub/b.py"}},  // `*` crosses `/`
      {"pkg/*.py", {"pkg/a.py", "pkg/sub/b.py"}},
      {"pkg/*/b.py", {"pkg/sub/b.py"}},
      {"**/b.py", {"pkg/sub/b.py"}},
      {"?op.py", {"top.py"}},
      {"top", {}},  // whole-text match only
  };
  for (const Case& c : cases) {
    CAPTURE(c.pattern);
    auto found = glob_python_files(atlas, c.pattern, 10);
    REQUIRE(found.has_value());
    CHECK(paths_of(*found) == c.expected);
  }

  // Only the count is checked, not which two of the three files come back.
  auto limited = glob_python_files(atlas, "*.py", 2);
  REQUIRE(limited.has_value());
  CHECK(limited->size() == 2);

  // A limit of 0 answers before the pattern is compiled.
  auto none = glob_python_files(atlas, "***", 0);
  REQUIRE(none.has_value());
  CHECK(none->empty());

  // With a real limit, the same pattern fails to compile. It is reported as a walk-directory error
  // carrying the glob parser's message.
  auto bad = glob_python_files(atlas, "***", 10);
  REQUIRE_FALSE(bad.has_value());
  CHECK(bad.error().is<AtlasError::WalkDirectory>());
  CHECK(error_text(bad.error()) == "Failed to walk directory '" + project.root().string() +
                                       "': Invalid glob pattern '***': Pattern syntax error near position 2: "
                                       "wildcards are either regular `*` or recursive `**`");
}

TEST_CASE("queries grep_spans: literal line matches in order") {
  TempDir project;
  // The numbers in the trailing comments are the lines the grep cases below expect.
  project.write("m.py",
                "def foo():\n"             // 1
                "    return Foo + Foo\n"   // 2: twice on one line, one hit
                "x = ' def'\n"             // 3
                "\n"                       // 4
                "Foo\r\n"                  // 5
                "y = Foo");                // 6: last line without "\n"
  const Atlas atlas = project.open();

  struct Case {
    const char* query;
    std::size_t limit;
    std::vector<uint32_t> lines;
  };
  const Case cases[] = {
      {"Foo", 10, {2, 5, 6}},
      {"Foo", 2, {2, 5}},
      {"foo", 10, {1}},     // case-sensitive
      {" def", 10, {3}},    // the query is not trimmed: line 1 begins with "def"
      {"Foo\r", 10, {}},    // the "\r" of a "\r\n" ending is not part of the line
      {"Foo\n", 10, {}},
      {"   ", 10, {}},      // blank query
      {"", 10, {}},
      {"Foo", 0, {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.query);
    CAPTURE(c.limit);
    // std::nullopt searches every readable, non-denied Python file in the project.
    auto hits = grep_spans(atlas, c.query, c.limit, std::nullopt);
    REQUIRE(hits.has_value());
    CHECK(lines_of(*hits) == c.lines);
  }

  project.write("cr.py", "a\rFoo\r\n\rFoo");
  auto cr_hits = grep_spans(atlas, "Foo", 10, std::string("cr.py"));
  REQUIRE(cr_hits.has_value());
  CHECK(lines_of(*cr_hits) == std::vector<uint32_t>{2, 4});
  // Removing cr.py leaves m.py as the only file holding Foo, so the single hit below must come
  // from it.
  fs::remove(project.root() / "cr.py");

  auto hits = grep_spans(atlas, "Foo", 1, std::nullopt);
  REQUIRE(hits->size() == 1);
  const SpanHit& h = hits->front();
  CHECK(h.file_path == fs::path("m.py"));
  CHECK(h.line_end == h.line_start);
  CHECK_FALSE(h.kind.has_value());
  CHECK_FALSE(h.snippet.has_value());
  CHECK(h.score == 0.0f);
  CHECK(h.evidence_type == EvidenceType::Grep);
}

TEST_CASE("queries grep_spans: files, path globs and limits") {
  TempDir project;
  std::string ten;
  // a.py holds the word on all ten lines.
  for (int i = 0; i < 10; ++i) ten += "needle = " + std::to_string(i) + "\n";
  project.write("a.py", ten);
  project.write("pkg/b.py", "needle\n");
  project.write("secrets/c.py", "needle\n");
  project.write(".hidden.py", "needle\n");
  project.write("notes.txt", "needle\n");
  const Atlas atlas = project.open();

  auto all = grep_spans(atlas, "needle", 100, std::nullopt);
  REQUIRE(all.has_value());
  std::set<std::string> files;
  for (const SpanHit& h : *all) files.insert(h.file_path.string());
  // Ten hits come from a.py and one from pkg/b.py. The denied directory, the hidden file and the
  // .txt file are skipped.
  CHECK(all->size() == 11);
  CHECK(files == std::set<std::string>{"a.py", "pkg/b.py"});

  // With a single file named and a limit of 3, only a.py's first three lines come back.
  auto three = grep_spans(atlas, "needle", 3, std::string("a.py"));
  REQUIRE(three.has_value());
  CHECK(lines_of(*three) == std::vector<uint32_t>{1, 2, 3});

  auto in_pkg = grep_spans(atlas, "needle", 100, std::string("pkg/*"));
  REQUIRE(in_pkg.has_value());
  REQUIRE(in_pkg->size() == 1);
  CHECK(in_pkg->front().file_path == fs::path("pkg/b.py"));

  // An unclosed bracket makes the glob invalid. It is reported the same way as the
  // glob_python_files pattern error.
  auto bad = grep_spans(atlas, "needle", 10, std::string("[abc"));
  REQUIRE_FALSE(bad.has_value());
  CHECK(bad.error().is<AtlasError::WalkDirectory>());
  CHECK(error_text(bad.error()) == "Failed to walk directory '" + project.root().string() +
                                       "': Invalid glob pattern '[abc': Pattern syntax error near position 0: "
                                       "invalid range pattern");
  // A blank query answers before the glob is looked at.
  auto blank = grep_spans(atlas, " ", 10, std::string("[abc"));
  REQUIRE(blank.has_value());
  CHECK(blank->empty());
}

TEST_CASE("queries grep_spans: an unreadable file or line does not sink the search") {
  TempDir project;
  project.write("good.py", "needle = 1\n");
  // mixed.py's first line is not UTF-8 and is skipped, while its second line still matches.
  // dangling.py points at a file that does not exist.
  project.write("mixed.py", "needle = '\xff'\nneedle = 2\n");
  project.link(project.root() / "gone.py", "dangling.py");
  const Atlas atlas = project.open();

  // Neither the bad line nor the dangling link turns the whole search into an error.
  auto hits = grep_spans(atlas, "needle", 10, std::nullopt);
  REQUIRE_MESSAGE(hits.has_value(), (hits ? std::string() : error_text(hits.error())));
  std::set<std::pair<std::string, uint32_t>> found;
  for (const SpanHit& h : *hits) found.emplace(h.file_path.string(), h.line_start);
  CHECK(found == std::set<std::pair<std::string, uint32_t>>{{"good.py", 1}, {"mixed.py", 2}});
}
