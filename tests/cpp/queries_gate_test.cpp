/*
 * Tests ensure_indexed, the gate each query passes before reading the index. Each case sets up the
 * project files or the stored metadata, then checks whether the gate scans, seen as a growth in
 * scan_runs rows. Cases cover the newest modification time in seconds and nanoseconds, the last
 * scan's age, git HEAD, unread-file records, files the scan ignores, the auto-scan switch and
 * failing scans. They also check that the gate's transaction holds off other writers until it is
 * released.
 */
#include <doctest/doctest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "atlas/search.hpp"
#include "atlas/staleness.hpp"
#include "queries_fixture.hpp"

using namespace kolma::atlas;
using queries_test::Gil;
using queries_test::TempDir;

namespace {

// Runs the gate and tells whether it scanned.
bool gate_scans(Atlas& atlas) {
  // A scan is detected only by the gate adding a scan_runs row.
  const int64_t before = queries_test::scan_runs(atlas);
  auto gate = ensure_indexed(atlas);
  REQUIRE_MESSAGE(gate.has_value(), (gate ? std::string() : gate.error().message()));
  return queries_test::scan_runs(atlas) > before;
}

void set_metadata(const Atlas& atlas, const std::string& key, const std::string& value) {
  REQUIRE(atlas.repository().set_metadata(key, value).has_value());
}

std::string stored_metadata(const Atlas& atlas, const std::string& key) {
  // A missing key reads as "(absent)". The dereference assumes the metadata read itself succeeded.
  return atlas.repository().get_metadata(key)->value_or("(absent)");
}

std::string stored_mtime(const Atlas& atlas) { return stored_metadata(atlas, "last_known_latest_mtime"); }

// Makes the index look written by a build that recorded only whole seconds.
void forget_scan_set(const Atlas& atlas) {
  // Removing both keys makes the gate fall back to the whole-second last_known_latest_mtime.
  queries_test::exec(atlas, "DELETE FROM metadata WHERE key IN ('scan_set_digest', 'last_known_latest_mtime_ns')");
}

void sh(const std::string& command) { REQUIRE(std::system(command.c_str()) == 0); }

}  // namespace

TEST_CASE("queries ensure_indexed: which index state rescans") {
  Gil gil;
  TempDir project;
  project.write("app.py", "def f():\n    return 1\n");
  Atlas atlas = project.open();

  // An empty index scans; right after a scan nothing is stale.
  CHECK(gate_scans(atlas));
  // The single definition f is the one artifact.
  CHECK(queries_test::scalar(atlas, "SELECT COUNT(*) FROM artifacts") == 1);
  CHECK_FALSE(gate_scans(atlas));

  SUBCASE("a Python file newer than the last scan's newest") {
    const int64_t future = queries_test::now_secs() + 100;
    project.set_mtime("app.py", future);
    CHECK(gate_scans(atlas));
    // After the rescan, the stored newest time is the file's whole-second time.
    CHECK(stored_mtime(atlas) == std::to_string(future));
    CHECK_FALSE(gate_scans(atlas));
  }

  SUBCASE("the whole-second newest time of a database from before scan-set digests") {
    const int64_t mtime = queries_test::now_secs() - 1000;
    project.set_mtime("app.py", mtime);
    struct Case {
      std::string stored;
      bool rescans;
    };
    // A value rescans unless it parses as an unsigned decimal, with an optional "+", that is not
    // earlier than the file's time. Blanks, signs, letters and values read as absent all rescan,
    // and mtime - 1 is older than the file.
    const Case cases[] = {
        {std::to_string(mtime), false},  // equal is not newer
        {"+" + std::to_string(mtime), false},
        {std::to_string(mtime - 1), true},
        {"", true},
        {"12x", true},
        {"-5", true},
        {"+", true},
        {" " + std::to_string(mtime), true},
        {"99999999999999999999999", true},  // overflow reads as 0
        {"99999999999", true},              // a time in the future reads as absent
    };
    for (const Case& c : cases) {
      CAPTURE(c.stored);
      // Runs on every pass, since each rescan writes both keys back.
      forget_scan_set(atlas);
      set_metadata(atlas, "last_known_latest_mtime", c.stored);
      CHECK(gate_scans(atlas) == c.rescans);
    }
  }

  SUBCASE("the nanosecond newest time") {
    const int64_t mtime = queries_test::now_secs() - 1000;
    project.set_mtime("app.py", mtime, 500);
    REQUIRE(gate_scans(atlas));  // the digest saw the time change
    // The nanosecond form is the seconds followed by nine digits of nanoseconds: 500 ns becomes
    // "000000500".
    const std::string newest = std::to_string(mtime) + "000000500";
    REQUIRE(stored_metadata(atlas, "last_known_latest_mtime_ns") == newest);
    struct Case {
      std::string stored;
      bool rescans;
    };
    const Case cases[] = {
        {newest, false},
        {std::to_string(mtime) + "000000499", true},  // same second, earlier
        {"", true},
        {"x", true},
        {"9999999999000000000", true},  // in the future: absent
    };
    for (const Case& c : cases) {
      CAPTURE(c.stored);
      set_metadata(atlas, "last_known_latest_mtime_ns", c.stored);
      CHECK(gate_scans(atlas) == c.rescans);
    }
  }

  SUBCASE("the age of the last scan") {
    struct Case {
      const char* completed;
      bool rescans;
    };
    // Judging by the cases, the age bound lies between 3500 and 3700 seconds.
    const Case cases[] = {
        {"datetime('now', '-3700 seconds')", true},
        {"datetime('now', '-3500 seconds')", false},
        {"datetime('now', '+1000 seconds')", true},  // a completion "in the future" is no completed scan
    };
    for (const Case& c : cases) {
      CAPTURE(c.completed);
      // Rewrites the completion time of the newest scan row only.
      queries_test::exec(atlas, std::string("UPDATE scan_runs SET completed_at = ") + c.completed +
                                    " WHERE id = (SELECT MAX(id) FROM scan_runs)");
      CHECK(gate_scans(atlas) == c.rescans);
    }
  }

  SUBCASE("artifacts but no completed scan") {
    // Artifacts alone do not count as indexed when no scan row exists.
    queries_test::exec(atlas, "DELETE FROM scan_runs");
    CHECK(gate_scans(atlas));
  }

  SUBCASE("a stored commit outside any git work tree is not compared") {
    // With no git repository, the stored commit is never compared, so any value leaves the index
    // current.
    set_metadata(atlas, "last_git_commit", "0123456789abcdef0123456789abcdef01234567");
    CHECK_FALSE(gate_scans(atlas));
  }
}

// The staleness check applies the same exclusions as the scan, so touching excluded files triggers
// nothing.
TEST_CASE("queries ensure_indexed: files the scan never looks at cannot make the index stale") {
  Gil gil;
  TempDir project;
  project.write("app.py", "def f():\n    return 1\n");
  project.write(".kolmaignore", "skipped_by_rule.py\n");
  Atlas atlas = project.open();
  REQUIRE(gate_scans(atlas));

  const int64_t later = queries_test::now_secs() + 100;
  const char* unseen[] = {
      ".hidden.py",           // hidden file
      ".cache/mod.py",        // inside a hidden directory
      "build/gen.py",         // built-in ignored directory
      "pkg.egg-info/x.py",
      "secrets/keys.py",      // denied by the security configuration
      "skipped_by_rule.py",   // .kolmaignore
  };
  for (const char* rel : unseen) {
    project.write(rel, "x = 1\n");
    project.set_mtime(rel, later);
  }
  project.write("big.py", std::string(1000001, '#'));  // over atlas.max_file_size
  project.set_mtime("big.py", later);
  CHECK_FALSE(gate_scans(atlas));
  // The second call confirms that no scan was recorded in between.
  CHECK_FALSE(gate_scans(atlas));

  // A file the scan does index still counts.
  project.write("pkg/new.py", "y = 2\n");
  project.set_mtime("pkg/new.py", later);
  CHECK(gate_scans(atlas));
  CHECK_FALSE(gate_scans(atlas));
}

TEST_CASE("queries ensure_indexed: an index of a project without Python files is not empty") {
  Gil gil;
  TempDir project;
  project.write("README.md", "nothing to index\n");
  Atlas atlas = project.open();
  // After one completed scan, an index with no artifacts is not treated as empty.
  CHECK(gate_scans(atlas));
  CHECK_FALSE(gate_scans(atlas));
}

TEST_CASE("queries ensure_indexed: a changed git HEAD rescans") {
  // The test returns early when git is not installed.
  if (std::system("git --version >/dev/null 2>&1") != 0) return;
  Gil gil;
  TempDir project;
  project.write("app.py", "def f():\n    return 1\n");
  // Identity and signing are set per command, so the commits work without any global git
  // configuration.
  const std::string git = "cd '" + project.root().string() +
                          "' && git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false ";
  // Ignoring .kolma/ keeps the index database out of the commits.
  sh("cd '" + project.root().string() + "' && git init -q . && printf '.kolma/\\n' > .gitignore");
  sh(git + "add -A && " + git + "commit -qm one");
  Atlas atlas = project.open();
  REQUIRE(gate_scans(atlas));
  CHECK_FALSE(gate_scans(atlas));

  // An empty commit moves HEAD without touching any file, so only the commit comparison can
  // trigger the rescan.
  sh(git + "commit -q --allow-empty -m two");
  CHECK(gate_scans(atlas));
  CHECK_FALSE(gate_scans(atlas));
}

TEST_CASE("queries ensure_indexed: with auto scan off nothing is read or scanned") {
  Gil gil;
  TempDir project;
  project.without_auto_scan();
  project.write("app.py", "def f():\n    return 1\n");
  Atlas atlas = project.open();
  CHECK_FALSE(gate_scans(atlas));
  auto found = search(atlas, "f", 10);
  REQUIRE(found.has_value());
  CHECK(found->empty());
  // With auto scan off, the search answers from the empty index and no scan row is written.
  CHECK(queries_test::scan_runs(atlas) == 0);
}

TEST_CASE("queries ensure_indexed: a failing scan fails the query") {
  Gil gil;
  TempDir project;
  project.write("app.py", "def f():\n    return 1\n");
  Atlas atlas = project.open();
  // query_only makes the scan's writes fail. The search then reports a Database error instead of
  // answering from the unscanned index.
  queries_test::exec(atlas, "PRAGMA query_only = ON");
  auto found = search(atlas, "f", 10);
  REQUIRE_FALSE(found.has_value());
  CHECK(found.error().is<AtlasError::Database>());
}

TEST_CASE("queries parse_stored_mtime") {
  // Only decimal digits with at most one leading "+" are accepted, and the value must fit uint64.
  // Spaces, "-" and exponents give nullopt.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    CAPTURE(text);
    CHECK(parse_stored_mtime(text) == expected);
  }
}

TEST_CASE("queries ensure_indexed: no other commit lands between the gate and the query's reads") {
  Gil gil;
  TempDir project;
  project.write("app.py", "def f():\n    return 1\n");
  Atlas atlas = project.open();
  REQUIRE(gate_scans(atlas));

  // Another process's writer, without any wait of its own.
  sqlite3* other = nullptr;
  REQUIRE(sqlite3_open((project.root() / ".kolma/atlas.sqlite").c_str(), &other) == SQLITE_OK);
  const auto write_elsewhere = [other] {
    // BEGIN IMMEDIATE asks for the write lock at once, and with no busy timeout it returns
    // SQLITE_BUSY immediately. The ROLLBACK keeps this connection from being left inside a
    // transaction.
    const int rc = sqlite3_exec(other, "BEGIN IMMEDIATE; DELETE FROM artifacts; COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
  };
  {
    auto gate = ensure_indexed(atlas);
    REQUIRE(gate.has_value());
    // While the gate's result is alive, another connection cannot commit.
    CHECK(write_elsewhere() == SQLITE_BUSY);
    CHECK(queries_test::scalar(atlas, "SELECT COUNT(*) FROM artifacts") == 1);
    // A transaction that has only read keeps nothing from being held in
    // memory: the tables are not read again for each use.
    auto first = atlas.all_artifacts();
    auto again = atlas.all_artifacts();
    REQUIRE((first && again));
    // Equal pointers show that the second call hands back the same loaded object.
    CHECK(first->get() == again->get());
  }
  // Once the gate's result is destroyed, the other writer can commit again.
  CHECK(write_elsewhere() == SQLITE_OK);
  sqlite3_close(other);
}

// unread_files records files the last scan could not read. The gate rechecks only entries the scan
// itself would take as candidates. A record no scan could have written forces one rescan, which
// stores "[]".
TEST_CASE("queries ensure_indexed: a planted record of unread files costs at most one rescan") {
  Gil gil;
  TempDir project;
  TempDir outside("queries-outside");
  project.write("app.py", "def f():\n    return 1\n");
  project.write("build/gen.py", "x = 1\n");
  project.write("secrets/keys.py", "x = 1\n");
  // Sparse: they take no room, but a whole read of either could not be held.
  constexpr std::uintmax_t kHuge = std::uintmax_t{100} << 30;
  std::filesystem::resize_file(project.write("blob.bin", ""), kHuge);
  std::filesystem::resize_file(project.write("huge.py", ""), kHuge);
  // The link sits inside the project but points at a file in a separate temporary directory.
  project.link(outside.write("out.py", "x = 1\n"), "out.py");
  Atlas atlas = project.open();
  REQUIRE(gate_scans(atlas));

  const auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
  std::string many = "[" + quoted("a.py");
  for (int i = 1; i < 2'000'000; ++i) many += "," + quoted("a.py");
  many += "]";
  std::string climbing = "[" + quoted("x.py");
  for (int i = 0; i < 100; ++i) {
    std::string path;
    // Each path has 4600 "pkg/../" segments, about 32,200 characters.
    for (int j = 0; j < 4600; ++j) path += "pkg/../";
    climbing += "," + quoted(path + "x.py");
  }
  climbing += "]";

  struct Case {
    std::string name;
    std::string stored;
    bool rescans;
  };
  const Case cases[] = {
      // Never opened as a candidate: the scan would not index them either.
      {"a huge file not named .py", "[\"blob.bin\"]", false},
      {"a .py file past max_file_size", "[\"huge.py\"]", false},
      {"a .py link to a file outside the project", "[\"out.py\"]", false},
      {"a file in a directory the engine ignores", "[\"build/gen.py\"]", false},
      {"a file the security configuration denies", "[\"secrets/keys.py\"]", false},
      // No scan writes these: the rescan writes a sound record.
      {"2,000,000 entries", many, true},
      {"paths climbing through .. far past the length bound", climbing, true},
      {"not an array", "{\"app.py\": true}", true},
      // The last scan read it: no scan records it as unread.
      {"an indexed file", "[\"app.py\"]", false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    set_metadata(atlas, "unread_files", c.stored);
    CHECK(gate_scans(atlas) == c.rescans);
    // The record a rescan writes is sound, so the next gate call does not scan again.
    CHECK_FALSE(gate_scans(atlas));
    // Not decomposed: a planted value is megabytes long.
    if (c.rescans) CHECK((stored_metadata(atlas, "unread_files") == "[]"));
  }

  // Like an old index, it answers as it stands when it cannot be rewritten.
  set_metadata(atlas, "unread_files", "{}");
  // With writes refused, the malformed record cannot be replaced, so the gate answers without
  // scanning. After writes are allowed again, it rescans.
  queries_test::exec(atlas, "PRAGMA query_only = ON");
  CHECK_FALSE(gate_scans(atlas));
  queries_test::exec(atlas, "PRAGMA query_only = OFF");
  CHECK(gate_scans(atlas));
}
