// Upgrading indexes written at every older schema version, and what a failed
// or unusual upgrade leaves behind.
#include "atlas/storage/migrations.hpp"
#include "atlas/storage/schema.hpp"
#include "refused_rows.hpp"
#include "storage_fixture.hpp"

using namespace storage_test;
using kolma::atlas::AtlasError;
namespace storage = kolma::atlas::storage;

namespace {

// The layout an index had at `version`, with one artifact, one scan run and,
// from version 3, one import row.
std::string old_schema(uint32_t version, bool with_version_table = true) {
  // Each `at(since, text)` yields its text only when the planted version is at least `since`, so a
  // column or row appears from the step that added it on; for version 5, `at(4, ...)` keeps
  // text_blob and `at(7, ...)` drops the route columns.
  auto at = [&](uint32_t since, std::string_view text) { return version >= since ? std::string(text) : ""; };
  std::string sql;
  // Leaving the version table out plants an index whose version lives only in the metadata row.
  if (with_version_table) {
    sql += "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);"
           "INSERT INTO schema_version (version) VALUES (" + std::to_string(version) + ");";
  }
  // At version 8 the dependency columns are present but the model columns are not, so step 9 alone
  // must add request_models, response_models and the two summaries.
  sql += "CREATE TABLE artifacts (id INTEGER PRIMARY KEY AUTOINCREMENT, symbol_name TEXT NOT NULL, "
         "qualified_name TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, file_path TEXT NOT NULL, module_path TEXT NOT NULL, "
         "signature TEXT, docstring TEXT, feature TEXT, tags TEXT NOT NULL DEFAULT '[]', " +
         at(4, "text_blob TEXT, ") + "hash TEXT, " + at(7, "http_method TEXT, route_path TEXT, router_prefix TEXT, ") +
         at(8, "direct_dependencies TEXT NOT NULL DEFAULT '[]', dependency_chain TEXT NOT NULL DEFAULT '[]', "
               "security_dependencies TEXT NOT NULL DEFAULT '[]', ") +
         at(9, "request_models TEXT NOT NULL DEFAULT '[]', response_models TEXT NOT NULL DEFAULT '[]', "
               "pydantic_fields_summary TEXT, pydantic_validators_summary TEXT, ") +
         "line_start INTEGER NOT NULL, line_end INTEGER NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
         "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
         "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, hash TEXT NOT NULL, "
         "last_modified INTEGER NOT NULL, parse_status TEXT NOT NULL DEFAULT 'success', error_message TEXT, "
         "line_count INTEGER NOT NULL DEFAULT 0, artifact_count INTEGER NOT NULL DEFAULT 0, "
         "last_scanned DATETIME DEFAULT CURRENT_TIMESTAMP);"
         "CREATE TABLE scan_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
         "completed_at DATETIME, status TEXT NOT NULL DEFAULT 'running', artifacts_found INTEGER DEFAULT 0, "
         "files_scanned INTEGER DEFAULT 0, files_failed INTEGER DEFAULT 0, duration_ms INTEGER" +
         at(2, ", git_commit TEXT, git_branch TEXT") + ");" + (version >= 3 ? std::string(storage::kImportsTableSql) : "") +
         "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at DATETIME DEFAULT "
         "CURRENT_TIMESTAMP);"
         "INSERT INTO metadata (key, value) VALUES ('schema_version', '" + std::to_string(version) + "');"
         "INSERT INTO metadata (key, value) VALUES ('created_at', '2020-02-02 02:02:02');" +
         at(2, "INSERT INTO metadata (key, value) VALUES ('last_git_commit', 'old');") +
         at(3, "INSERT INTO metadata (key, value) VALUES ('imports_count', '0');") +
         at(5, "INSERT INTO metadata (key, value) VALUES ('last_known_latest_mtime', '77');");
  // From version 6 the calls, patterns, domains and embeddings tables come from the current
  // schema's own statements, so they already match the fresh layout.
  if (version >= 6) {
    for (auto table : {storage::kCallsTableSql, storage::kPatternsTableSql, storage::kDomainsTableSql,
                       storage::kEmbeddingsTableSql}) {
      sql += table;
    }
  }
  // One artifact with a docstring and tags the upgrade must carry over, and one completed scan run
  // for `last_scan` to find.
  sql += "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, docstring, tags, "
         "line_start, line_end) VALUES ('old', 'pkg.old', 'class', 'pkg/old.py', 'pkg', 'kept', '[\"t\"]', 3, 8);"
         "INSERT INTO scan_runs (completed_at, status) VALUES ('2020-02-02 02:02:02', 'completed');";
  // The import row is planted only where the imports table exists.
  if (version >= 3) {
    sql += "INSERT INTO imports (source_file, target_file, import_name, import_type, line_number) "
           "VALUES ('a.py', 'b.py', 'b', 'module', 1);";
  }
  return sql;
}

// Writes straight through a raw connection, so nothing is migrated until `open_repo` or
// `Repository::open` runs on the file.
void plant(const fs::path& db, const std::string& sql) { exec(raw_open(db), sql); }

// Joins every schema_version row with the metadata value; "9/9" therefore also proves the table
// holds a single row after the upgrade.
std::string versions(const sqlite::Connection& c) {
  return scalar(c, "SELECT group_concat(version) FROM schema_version") + "/" +
         scalar(c, "SELECT value FROM metadata WHERE key = 'schema_version'");
}

// Every column of every table, with type, nullability, default and key.
std::vector<std::string> layout(const sqlite::Connection& c) {
  return column_texts(c,
                      "SELECT m.name || '.' || p.name || ' ' || p.type || ' ' || p.\"notnull\" || ' ' || "
                      "COALESCE(p.dflt_value, '-') || ' ' || p.pk FROM sqlite_master m, pragma_table_info(m.name) p "
                      "WHERE m.type = 'table' ORDER BY 1");
}

// The reference layout: a new repository opened in its own throwaway directory.
std::vector<std::string> fresh_layout() {
  TempDir dir;
  auto repo = open_repo(dir.db());
  return layout(repo.connection());
}

}  // namespace

TEST_CASE("storage: every older schema version migrates to the current layout, rows intact") {
  const auto expected_layout = fresh_layout();
  // Versions 1 through 8, every version below the 9 that the checks expect.
  for (uint32_t version = 1; version <= 8; ++version) {
    CAPTURE(version);
    TempDir dir;
    plant(dir.db(), old_schema(version));
    auto repo = open_repo(dir.db());
    const auto& c = repo.connection();

    CHECK(versions(c) == "9/9");
    CHECK(layout(c) == expected_layout);
    // Keys an older version never wrote are filled in: imports_count is expected to be 0 even
    // below version 3, last_git_commit empty below 2, and last_known_latest_mtime 0 below 5.
    CHECK(column_texts(c, "SELECT key || '=' || value FROM metadata WHERE key != 'schema_version' ORDER BY key") ==
          std::vector<std::string>{"created_at=2020-02-02 02:02:02", "imports_count=0",
                                   version >= 2 ? "last_git_commit=old" : "last_git_commit=",
                                   version >= 5 ? "last_known_latest_mtime=77" : "last_known_latest_mtime=0"});

    auto all = repo.get_all_artifacts();
    REQUIRE(all.has_value());
    REQUIRE(all->size() == 1);
    CHECK(all->front().qualified_name == "pkg.old");
    CHECK(all->front().docstring == std::optional<std::string>("kept"));
    CHECK(all->front().tags == std::vector<std::string>{"t"});
    // Columns added by the upgrade read back as their defaults: '[]' parses to an empty chain and
    // the route columns are null.
    CHECK(all->front().dependency_chain.empty());
    CHECK_FALSE(all->front().http_method.has_value());
    // Only indexes planted at version 3 or later hold the one import row.
    CHECK(repo.get_all_imports()->records.size() == (version >= 3 ? 1u : 0u));
    CHECK(repo.last_scan()->has_value());

    // The migrated table takes the current upsert and the edge batches.
    kolma::atlas::Artifact fresh = all->front();
    // Writes to columns added at steps 9 and 7, proving the altered table stores and returns them
    // through the current upsert.
    fresh.request_models = {"Item"};
    fresh.http_method = "GET";
    REQUIRE(repo.upsert_artifact(fresh, "blob").has_value());
    check_same(repo.get_all_artifacts()->front(), fresh);
    REQUIRE(repo.insert_call_edges({{"a", "b", "a.py", 1, kolma::atlas::CallType::Direct}}).has_value());
    REQUIRE(repo.record_scan_run(1, 1, 0, 5, std::string("c"), std::string("b")).has_value());

    // Opening again is a no-op.
    auto again = Repository::open(dir.db());
    REQUIRE(again.has_value());
    CHECK(versions(again->connection()) == "9/9");
  }
}

TEST_CASE("storage: the stored version is read from both homes") {
  TempDir dir;
  // The table says 9 and the metadata says 7; the lower is taken, so steps 8 and 9 run again over
  // columns that already exist.
  SUBCASE("metadata behind the table: the older one wins and the later steps run") {
    { auto repo = open_repo(dir.db()); exec(repo.connection(), "UPDATE metadata SET value = '7' WHERE key = 'schema_version'"); }
    auto repo = open_repo(dir.db());
    CHECK(versions(repo.connection()) == "9/9");
  }
  SUBCASE("no version table: the metadata decides") {
    plant(dir.db(), old_schema(5, /*with_version_table=*/false));
    auto repo = open_repo(dir.db());
    CHECK(versions(repo.connection()) == "9/9");
    CHECK(layout(repo.connection()) == fresh_layout());
  }
  // Letters, zero, a negative number, a leading space and an empty value are each rejected, and
  // the table's 5 is used instead.
  SUBCASE("metadata that is not a positive number: the table decides") {
    for (std::string_view text : {"abc", "0", "-5", " 5", ""}) {
      CAPTURE(text);
      TempDir each;
      plant(each.db(), old_schema(5) + "UPDATE metadata SET value = '" + std::string(text) +
                           "' WHERE key = 'schema_version';");
      auto repo = open_repo(each.db());
      CHECK(scalar(repo.connection(), "SELECT MAX(version) FROM schema_version") == "9");
      CHECK(layout(repo.connection()) == fresh_layout());
    }
  }
  // The value is above the 32-bit range; the open still succeeds, but no step runs and both stored
  // values stay untouched.
  SUBCASE("a table version outside 32 bits counts as unreadable: nothing migrates") {
    plant(dir.db(), old_schema(5) + "UPDATE schema_version SET version = 5000000000;");
    auto repo = open_repo(dir.db());
    CHECK(versions(repo.connection()) == "5000000000/5");
    CHECK_FALSE(*storage::column_exists(repo.connection(), "artifacts", "request_models"));
  }
  // A version above the current one is neither migrated nor lowered; `get_schema_version` reports
  // it as stored.
  SUBCASE("a newer version is used as it is") {
    { auto repo = open_repo(dir.db()); exec(repo.connection(), "UPDATE schema_version SET version = 12; UPDATE metadata SET value = '12' WHERE key = 'schema_version'"); }
    auto repo = open_repo(dir.db());
    CHECK(versions(repo.connection()) == "12/12");
    CHECK(*storage::get_schema_version(repo.connection()) == 12);
  }
  // The metadata value is stored as a blob, which the version check rejects outright instead of
  // falling back to the table.
  SUBCASE("a metadata version that is not text is a corrupted schema") {
    { auto repo = open_repo(dir.db()); exec(repo.connection(), "UPDATE metadata SET value = x'39' WHERE key = 'schema_version'"); }
    auto repo = Repository::open(dir.db());
    REQUIRE_FALSE(repo.has_value());
    const auto* db = repo.error().get_if<AtlasError::Database>();
    REQUIRE(db != nullptr);
    CHECK(db->operation == "check_schema");
    CHECK(db->message == "Schema version table is corrupted or missing");
  }
}

TEST_CASE("storage: a step whose columns already exist completes instead of failing") {
  // Each case plants version N plus one column that step N+1 adds; for version 1, git_branch is
  // already there when step 2 adds it together with git_commit.
  const std::pair<uint32_t, std::string_view> cases[] = {
      {1, "ALTER TABLE scan_runs ADD COLUMN git_branch TEXT;"},
      {3, "ALTER TABLE artifacts ADD COLUMN text_blob TEXT;"},
      {6, "ALTER TABLE artifacts ADD COLUMN route_path TEXT;"},
      {7, "ALTER TABLE artifacts ADD COLUMN dependency_chain TEXT NOT NULL DEFAULT '[]';"},
      {8, "ALTER TABLE artifacts ADD COLUMN response_models TEXT NOT NULL DEFAULT '[]';"},
  };
  for (const auto& [version, extra] : cases) {
    CAPTURE(version);
    TempDir dir;
    plant(dir.db(), old_schema(version) + std::string(extra));
    auto repo = open_repo(dir.db());
    CHECK(versions(repo.connection()) == "9/9");
  }
}

TEST_CASE("storage: a failed step leaves the previous version whole, and a later open retries it") {
  TempDir dir;
  // Step 1 to 2 fails only when it records version 2; two attempts show that each failure leaves
  // the same state behind.
  SUBCASE("failure while recording the version") {
    plant(dir.db(), old_schema(1));
    kolma_test::refuse_rows(dir.db(), "schema_version", "version = 2");
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto repo = Repository::open(dir.db());
      REQUIRE_FALSE(repo.has_value());
      const auto* db = repo.error().get_if<AtlasError::Database>();
      REQUIRE_MESSAGE(db != nullptr, repo.error().message());
      CHECK(db->operation == "set_version");
      // The columns of the step went with it, so the retry cannot hit "duplicate column".
      auto c = raw_open(dir.db());
      CHECK(versions(c) == "1/1");
      CHECK_FALSE(*storage::column_exists(c, "scan_runs", "git_commit"));
      CHECK(scalar(c, "SELECT COUNT(*) FROM metadata WHERE key = 'last_git_commit'") == "1");  // the base schema's
    }
    // Lifts the refusal so the upgrade shared by both subcases can complete.
    kolma_test::allow_rows(dir.db(), "schema_version");
  }
  // With scan_runs turned into a view, adding git_commit to it fails within step 2 itself.
  SUBCASE("failure of a statement of the step") {
    plant(dir.db(), old_schema(1) +
                        "ALTER TABLE scan_runs RENAME TO scan_runs_data;"
                        "CREATE VIEW scan_runs AS SELECT * FROM scan_runs_data;");
    auto repo = Repository::open(dir.db());
    REQUIRE_FALSE(repo.has_value());
    const auto* failed = repo.error().get_if<AtlasError::MigrationFailed>();
    REQUIRE_MESSAGE(failed != nullptr, repo.error().message());
    CHECK(failed->from == 1);
    CHECK(failed->to == 2);
    CHECK(failed->message.starts_with("Failed to add git_commit column: "));
    CHECK(repo.error().message().starts_with("Schema migration failed from v1 to v2: "));
    CHECK(versions(raw_open(dir.db())) == "1/1");
    // Puts the real table back under its name so the upgrade shared by both subcases can complete.
    exec(raw_open(dir.db()), "DROP VIEW scan_runs; ALTER TABLE scan_runs_data RENAME TO scan_runs;");
  }
  // Once the cause is gone the upgrade completes.
  auto repo = open_repo(dir.db());
  CHECK(versions(repo.connection()) == "9/9");
  CHECK(layout(repo.connection()) == fresh_layout());
}

// The match is exact and case-sensitive: a differently cased name or a prefix of a real column
// both count as absent.
TEST_CASE("storage: column checks compare names exactly") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  const auto& c = repo.connection();
  CHECK(*storage::column_exists(c, "artifacts", "symbol_name"));
  CHECK_FALSE(*storage::column_exists(c, "artifacts", "Symbol_Name"));
  CHECK_FALSE(*storage::column_exists(c, "artifacts", "symbol"));
  CHECK(*storage::column_exists(c, "scan_runs", "git_branch"));
}
