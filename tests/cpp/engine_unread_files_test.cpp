// The record of files a scan could not read: what a scan writes stays within
// the bounds the staleness gate reads by, and a stored value past them, or
// one no scan writes, reads as telling nothing.
#include <doctest/doctest.h>

#include <set>
#include <string>
#include <vector>

#include "atlas/retry_window.hpp"
#include "atlas/unread_files.hpp"
#include "storage_fixture.hpp"

using namespace kolma::atlas;
using namespace storage_test;

namespace {

std::string numbered(std::size_t i) { return "pkg/m" + std::to_string(i) + ".py"; }

std::vector<std::string> numbered_paths(std::size_t count) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < count; ++i) paths.push_back(numbered(i));
  return paths;
}

// A JSON array of these texts, written without a JSON library so that it can
// hold what one would refuse to write.
std::string json_array(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += (text.size() > 1 ? ",\"" : "\"") + item + "\"";
  return text + "]";
}

}  // namespace

TEST_CASE("unread files: which paths may stand in the record") {
  const std::pair<std::string, bool> cases[] = {
      {"app.py", true},
      {"pkg/sub/mod.py", true},
      {"pkg/caf\xc3\xa9.py", true},
      {std::string(kMaxUnreadPathBytes - 3, 'a') + ".py", true},
      {std::string(kMaxUnreadPathBytes - 2, 'a') + ".py", false},
      {"", false},
      {"/etc/app.py", false},
      {"pkg/../app.py", false},
      {"../app.py", false},
      {"./app.py", false},
      {"pkg//app.py", false},
      {"pkg/", false},
      {std::string("pkg/a\0b.py", 10), false},
      {"pkg/\xff.py", false},
  };
  for (const auto& [path, recordable] : cases) {
    CAPTURE(path);
    CHECK(is_recordable_unread_path(path) == recordable);
  }
}

TEST_CASE("unread files: a scan records the first files within the bounds, and reads them back") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  UnreadFiles record;

  SUBCASE("by count") {
    record.add("pkg/../skipped.py");
    for (const std::string& path : numbered_paths(kMaxUnreadFiles + 1)) record.add(path);
    CHECK(record.paths() == numbered_paths(kMaxUnreadFiles));
  }
  SUBCASE("by text, where each path escapes to six times its bytes") {
    const std::string escaped(kMaxUnreadPathBytes - 3, '\x01');
    for (std::size_t i = 0; i < 100; ++i) record.add(escaped + ".py");
    record.add("short.py");  // after the first that did not fit: the record keeps a prefix
    CHECK(record.paths().size() == kMaxUnreadFilesText / (6 * escaped.size()));
    CHECK(record.paths().back() != "short.py");
  }
  const std::string text = record.text();
  CHECK(text.size() <= kMaxUnreadFilesText);
  REQUIRE(record_unread_files(repo, record).has_value());
  auto read = read_unread_files(repo);
  REQUIRE(read.has_value());
  CHECK(*read == std::optional(record.paths()));
}

TEST_CASE("unread files: a stored value no scan writes tells nothing") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  auto read = [&repo] {
    auto paths = read_unread_files(repo);
    REQUIRE_MESSAGE(paths.has_value(), (paths ? std::string() : paths.error().message()));
    return *paths;
  };
  CHECK(read() == std::optional(std::vector<std::string>()));  // no scan recorded any

  const std::string kept = numbered(0);
  const std::pair<const char*, std::string> unsound[] = {
      {"not JSON", "[\"app.py\""},
      {"an object", "{\"app.py\": 1}"},
      {"a number among the paths", "[\"app.py\", 1]"},
      {"a path leaving through ..", json_array({kept, "pkg/../app.py"})},
      {"an absolute path", json_array({"/etc/app.py"})},
      {"a path past the length bound", json_array({std::string(kMaxUnreadPathBytes + 1, 'a')})},
      {"entries past the count bound", json_array(numbered_paths(kMaxUnreadFiles + 1))},
      {"2,000,000 entries", json_array(std::vector<std::string>(2'000'000, "a.py"))},
  };
  for (const auto& [name, value] : unsound) {
    CAPTURE(name);
    REQUIRE(repo.set_metadata(kUnreadFilesKey, value).has_value());
    CHECK(read() == std::nullopt);
  }
  // "[]", but not as text.
  exec(repo.connection(), "UPDATE metadata SET value = x'5b5d' WHERE key = 'unread_files'");
  CHECK(read() == std::nullopt);

  REQUIRE(repo.set_metadata(kUnreadFilesKey, json_array(numbered_paths(kMaxUnreadFiles))).has_value());
  CHECK(read() == std::optional(numbered_paths(kMaxUnreadFiles)));
}

TEST_CASE("retry window: every entry comes up within ceil(n / width) rounds, from any start") {
  const std::size_t lengths[] = {1, 999, 1000, 1001, 1500, 10'000, 12'345};
  const uint64_t starts[] = {0, 1, 998, 1500, 9'999, UINT64_MAX};
  for (std::size_t n : lengths) {
    for (uint64_t start : starts) {
      CAPTURE(n);
      CAPTURE(start);
      RetryWindow window(start);
      std::set<std::size_t> tried;
      for (std::size_t round = 0; round < (n + RetryWindow::kWidth - 1) / RetryWindow::kWidth; ++round) {
        const RetryWindow::Span span = window.next(n);
        CHECK(span.count == std::min(n, RetryWindow::kWidth));
        for (std::size_t i = 0; i < span.count; ++i) tried.insert((span.first + i) % n);
      }
      CHECK(tried.size() == n);
    }
  }
  CHECK(RetryWindow().next(0).count == 0);
}

TEST_CASE("retry window: a round stopped early is taken up where it stopped") {
  const std::size_t n = 2500;
  RetryWindow window(0);
  std::set<std::size_t> tried;
  // Each round tries only its first 300: every entry still comes up.
  for (std::size_t round = 0; round < (n + 299) / 300; ++round) {
    const RetryWindow::Span span = window.next(n);
    for (std::size_t i = 0; i < 300; ++i) tried.insert((span.first + i) % n);
    window.stopped(span, 300, n);
  }
  CHECK(tried.size() == n);
  // A round that tried all of its span moves on as it would have.
  RetryWindow whole(0);
  const RetryWindow::Span first = whole.next(n);
  whole.stopped(first, first.count, n);
  CHECK(whole.next(n).first == RetryWindow::kWidth);
}

TEST_CASE("retry window: an entry that alone spends a round's budget does not hold up those behind it") {
  const std::size_t n = 2500;
  RetryWindow window(7);
  const RetryWindow::Span span = window.next(n);
  window.stopped(span, 0, n);
  CHECK(window.next(n).first == 8);
  // Stopped later in a round, the entry it was judging comes first in the next.
  const RetryWindow::Span later = window.next(n);
  window.stopped(later, 5, n);
  CHECK(window.next(n).first == later.first + 5);
}
