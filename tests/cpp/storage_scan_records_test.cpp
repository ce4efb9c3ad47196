// Metadata keys and scan-run rows, which the staleness gate relies on.
#include <sqlite3.h>

#include <ctime>

#include "storage_fixture.hpp"

using namespace storage_test;
using kolma::atlas::AtlasError;

// Opening the repository already gives "imports_count" a stored value of "0", while a key nobody
// wrote reads as an empty optional rather than an error.
TEST_CASE("storage: metadata is a key-value store with replace semantics") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  CHECK(*repo.get_metadata("never_written") == std::nullopt);
  CHECK(*repo.get_metadata("imports_count") == std::optional<std::string>("0"));

  REQUIRE(repo.set_metadata("last_git_commit", "abc").has_value());
  REQUIRE(repo.set_metadata("last_git_commit", "def").has_value());
  CHECK(*repo.get_metadata("last_git_commit") == std::optional<std::string>("def"));
  // Counting rows proves the second write replaced the first row instead of adding a second one
  // under the same key.
  CHECK(scalar(repo.connection(), "SELECT COUNT(*) FROM metadata WHERE key = 'last_git_commit'") == "1");

  // An empty string is kept as a present value, so it stays distinct from a missing key.
  REQUIRE(repo.set_metadata("empty", "").has_value());
  CHECK(*repo.get_metadata("empty") == std::optional<std::string>(""));

  // A value this system never writes (not text) is a failure, not a silent absence.
  exec(repo.connection(), "UPDATE metadata SET value = x'00' WHERE key = 'empty'");
  auto broken = repo.get_metadata("empty");
  REQUIRE_FALSE(broken.has_value());
  // The error names the operation that failed, so callers can tell which read broke.
  CHECK(broken.error().get_if<AtlasError::Database>()->operation == "get_metadata");
}

TEST_CASE("storage: a metadata value past the length asked for fails unread") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  // The connection's limit is saved first, so the last checks can show the bounded read left it
  // unchanged.
  const std::size_t limit = repo.connection().value_length_limit();
  REQUIRE(repo.set_metadata("list", std::string(100, 'x')).has_value());
  // The bound is inclusive: a 100-byte value passes with 100 and fails with 99, giving
  // SQLITE_TOOBIG instead of a cut-short string.
  CHECK(*repo.get_metadata("list", 100) == std::optional(std::string(100, 'x')));
  auto longer = repo.get_metadata("list", 99);
  REQUIRE_FALSE(longer.has_value());
  CHECK(longer.error().get_if<AtlasError::Database>()->code == SQLITE_TOOBIG);
  // Only that read was bounded.
  CHECK(repo.connection().value_length_limit() == limit);
  CHECK(*repo.get_metadata("list") == std::optional(std::string(100, 'x')));
}

TEST_CASE("storage: scan runs record their times, counts and git state") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  const auto& c = repo.connection();
  CHECK(*repo.last_scan() == std::nullopt);

  // The arguments map, in order, to artifacts_found, files_scanned, files_failed, duration_ms,
  // git_commit and git_branch, as the row check below shows.
  auto first = repo.record_scan_run(5, 3, 1, 61000, std::string("c0ffee"), std::string("main"));
  auto second = repo.record_scan_run(0, 0, 0, 999, std::nullopt, std::nullopt);
  REQUIRE(first.has_value());
  REQUIRE(second.has_value());
  // Each call returns its new row id, and the ids are consecutive.
  CHECK(*second == *first + 1);

  // COALESCE turns a NULL commit or branch into the text NULL, so absent git state shows up in the
  // comparison.
  CHECK(column_texts(c, "SELECT status || ',' || artifacts_found || ',' || files_scanned || ',' || files_failed || "
                        "',' || duration_ms || ',' || COALESCE(git_commit, 'NULL') || ',' || "
                        "COALESCE(git_branch, 'NULL') FROM scan_runs ORDER BY id") ==
        std::vector<std::string>{"completed,5,3,1,61000,c0ffee,main", "completed,0,0,0,999,NULL,NULL"});
  // The start is the completion less the whole seconds of the duration.
  CHECK(column_texts(c, "SELECT strftime('%s', completed_at) - strftime('%s', started_at) FROM scan_runs "
                        "ORDER BY id") == std::vector<std::string>{"61", "0"});

  auto last = repo.last_scan();
  REQUIRE(last.has_value());
  REQUIRE(last->has_value());
  // last_scan gives the completion time in Unix seconds, which must be within two seconds of now.
  CHECK(std::llabs(**last - static_cast<int64_t>(std::time(nullptr))) <= 2);
}

TEST_CASE("storage: the last scan is the newest run by id, whatever its time") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  const auto& c = repo.connection();
  REQUIRE(repo.record_scan_run(1, 1, 0, 10, std::nullopt, std::nullopt).has_value());
  REQUIRE(repo.record_scan_run(1, 1, 0, 10, std::nullopt, std::nullopt).has_value());
  // Row 1 gets the later time, yet the result is row 2's time, 1000000000 seconds, because the
  // newest id wins.
  exec(c, "UPDATE scan_runs SET completed_at = '2030-01-01 00:00:00' WHERE id = 1");
  exec(c, "UPDATE scan_runs SET completed_at = '2001-09-09 01:46:40' WHERE id = 2");
  CHECK(*repo.last_scan() == std::optional<int64_t>(1000000000));

  SUBCASE("a run without completion time is skipped") {
    // The new running row has the highest id but no completion time, so row 2 is still used.
    exec(c, "INSERT INTO scan_runs (status) VALUES ('running')");
    CHECK(*repo.last_scan() == std::optional<int64_t>(1000000000));
  }
  SUBCASE("an unreadable completion time is a failure") {
    exec(c, "UPDATE scan_runs SET completed_at = 'yesterday' WHERE id = 2");
    auto last = repo.last_scan();
    REQUIRE_FALSE(last.has_value());
    CHECK(last.error().get_if<AtlasError::Database>()->operation == "last_scan");
  }
  SUBCASE("times before the epoch are negative") {
    // One minute before the epoch converts to -60.
    exec(c, "UPDATE scan_runs SET completed_at = '1969-12-31 23:59:00' WHERE id = 2");
    CHECK(*repo.last_scan() == std::optional<int64_t>(-60));
  }
}
