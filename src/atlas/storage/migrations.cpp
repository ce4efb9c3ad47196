/*
 * Reads the stored schema version and applies the ordered migration steps from it up to
 * kSchemaVersion. get_schema_version checks the schema_version table and then the metadata copy,
 * and takes the smaller value when they disagree. run_migrations reads that version, decides
 * whether to act, reads it again, and passes each later step to run_step. Each step adds its
 * missing columns and runs its scripts inside one write transaction, then writes its version
 * through record_version before committing. Lock errors from another connection are passed up
 * everywhere; other read failures in the bookkeeping count as an absent table or version 0.
 */
#include "atlas/storage/migrations.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "atlas/storage/database_error.hpp"
#include "atlas/storage/schema.hpp"
#include "core/logging.hpp"

namespace kolma::atlas::storage {

namespace {

constexpr std::string_view kTarget = "kolma_atlas::storage::migrations";
using log::Level;

// Optional "+", then digits only; no sign, spaces or overflow.
std::optional<uint32_t> parse_version_text(std::string_view text) {
  // "+7" gives 7, while "+" alone is empty after the strip and gives nullopt. from_chars for an
  // unsigned type rejects a leading "-" or a space. "4294967296" fails as out of range, and "12a"
  // fails because `end` stops short of the text's end.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A failed read of the schema's bookkeeping counts as no table (or version
// 0), so that a damaged database is set up again, except when another
// connection holds the database past the busy timeout: the schema is then
// whatever it is, and reading it as absent would rebuild a sound index.
template <class T>
Result<T> or_absent(const sqlite::Error& error, T absent) {
  // The error is labelled get_schema_version whichever reader met it. Only is_locked decides
  // whether it is passed on; any other error yields `absent`.
  if (const AtlasError failed = database_error("get_schema_version", error); is_locked(failed)) return fail(failed);
  return absent;
}

// COUNT(*) > 0 always yields exactly one row. A row whose value cannot be read counts as no table,
// the same as a failed query.
Result<bool> table_exists(const sqlite::Connection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return or_absent(stmt.error(), false);
  if (auto bound = stmt->bind_text(1, name); !bound) return or_absent(bound.error(), false);
  auto row = stmt->step();
  if (!row) return or_absent(row.error(), false);
  if (!*row) return false;
  auto flag = stmt->column_int64(0);
  return flag && *flag != 0;
}

Result<uint32_t> table_version(const sqlite::Connection& conn) {
  // COALESCE makes an empty table give 0 instead of NULL. A value that column_integer cannot give
  // as uint32_t also reads as 0.
  auto stmt = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!stmt) return or_absent(stmt.error(), 0u);
  auto row = stmt->step();
  if (!row) return or_absent(row.error(), 0u);
  if (!*row) return 0u;
  auto value = stmt->column_integer<uint32_t>(0);
  return value ? *value : 0u;
}

// One column a step adds, with the text that prefixes its failure.
struct AddColumn {
  std::string_view table;
  std::string_view column;
  // Text placed after the column name. NOT NULL columns carry a DEFAULT because SQLite's ADD
  // COLUMN refuses NOT NULL without a non-null default.
  std::string_view declaration;
  // Put before SQLite's own message in the MigrationFailed error.
  std::string_view failure_prefix;
};

// A script or single statement a step runs as it is.
struct Script {
  std::string_view sql;
  std::string_view failure_prefix;
};

struct Step {
  uint32_t version;
  std::vector<AddColumn> columns;
  std::vector<Script> scripts;
  std::string_view completed;  // empty: no event
};

// Steps are listed in ascending version order, and run_migrations relies on it: it skips each step
// at or below the stored version and runs the rest in list order. Step 1 adds nothing, so running
// it only records version 1. The function-local static is built once, on the first call.
const std::vector<Step>& steps() {
  static const std::vector<Step> all = {
      {1, {}, {}, {}},
      {2,
       {{"scan_runs", "git_commit", "TEXT", "Failed to add git_commit column: "},
        {"scan_runs", "git_branch", "TEXT", "Failed to add git_branch column: "}},
       {{"INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_git_commit', '')", "Failed to add metadata: "}},
       "Migration v2 complete: Added git commit tracking"},
      {3,
       {},
       {{kImportsTableSql, "Failed to create imports table: "},
        {"INSERT OR IGNORE INTO metadata (key, value) VALUES ('imports_count', '0')", "Failed to add metadata: "}},
       "Migration v3 complete: Added imports table (ADR Option A)"},
      {4,
       {{"artifacts", "text_blob", "TEXT", "Failed to add text_blob column: "}},
       {},
       "Migration v4 complete: Added text_blob for semantic search"},
      {5,
       {},
       {{"INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_known_latest_mtime', '0')",
         "Failed to add last_known_latest_mtime: "}},
       "Migration v5 complete: Added staleness metadata for zero-config auto-scan"},
      {6,
       {},
       {{kCallsTableSql, "Failed to create calls table: "},
        {kPatternsTableSql, "Failed to create patterns table: "},
        {kDomainsTableSql, "Failed to create domains table: "},
        {kEmbeddingsTableSql, "Failed to create embeddings table: "}},
       "Migration v6 complete: Added analysis tables (calls, patterns, domains, embeddings)"},
      {7,
       {{"artifacts", "http_method", "TEXT", "Failed to add http_method column: "},
        {"artifacts", "route_path", "TEXT", "Failed to add route_path column: "},
        {"artifacts", "router_prefix", "TEXT", "Failed to add router_prefix column: "}},
       {},
       "Migration v7 complete: Added HTTP metadata columns to artifacts"},
      {8,
       {{"artifacts", "direct_dependencies", "TEXT NOT NULL DEFAULT '[]'", "Failed to add direct_dependencies column: "},
        {"artifacts", "dependency_chain", "TEXT NOT NULL DEFAULT '[]'", "Failed to add dependency_chain column: "},
        {"artifacts", "security_dependencies", "TEXT NOT NULL DEFAULT '[]'",
         "Failed to add security_dependencies column: "}},
       {},
       "Migration v8 complete: Added dependency columns to artifacts"},
      {9,
       {{"artifacts", "request_models", "TEXT NOT NULL DEFAULT '[]'", "Failed to add request_models column: "},
        {"artifacts", "response_models", "TEXT NOT NULL DEFAULT '[]'", "Failed to add response_models column: "},
        {"artifacts", "pydantic_fields_summary", "TEXT", "Failed to add pydantic_fields_summary column: "},
        {"artifacts", "pydantic_validators_summary", "TEXT", "Failed to add pydantic_validators_summary column: "}},
       {},
       "Migration v9 complete: Added request/response schema columns to artifacts"},
  };
  return all;
}

Status record_version(const sqlite::Connection& conn, uint32_t version) {
  auto set_version = [&]() -> sqlite::Done {
    // Clearing the table first leaves exactly one row. MAX(version) then reads back this version
    // even if it is lower than an older row.
    if (auto rc = conn.execute("DELETE FROM schema_version"); !rc) return rc;
    auto stmt = conn.prepare("INSERT INTO schema_version (version) VALUES (?1)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto rc = stmt->bind_int64(1, version); !rc) return rc;
    return stmt->execute();
  };
  if (auto rc = set_version(); !rc) return fail(database_error("set_version", rc.error()));

  auto set_metadata = [&]() -> sqlite::Done {
    // The metadata copy is written with each version. A copy left behind would disagree with the
    // table, and get_schema_version would take the smaller value: table 5 with metadata 4 reads as
    // 4, and step 5 runs again.
    auto stmt = conn.prepare(
        "INSERT OR REPLACE INTO metadata (key, value, updated_at) VALUES ('schema_version', ?1, datetime('now'))");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto rc = stmt->bind_text(1, std::to_string(version)); !rc) return rc;
    return stmt->execute();
  };
  if (auto rc = set_metadata(); !rc) return fail(database_error("set_metadata", rc.error()));
  return {};
}

// The step's statements and its version record share one transaction; the
// write lock is taken first so that the column checks still hold when the
// columns are added, even with another process opening the same index.
Status run_step(const sqlite::Connection& conn, const Step& step) {
  auto failed = [&](std::string_view prefix, const sqlite::Error& e) {
    // Reports the step as going from the version before it. For example, step 7 failing gives 6 to
    // 7, because earlier steps committed in order.
    return fail(AtlasError::MigrationFailed{step.version - 1, step.version, std::string(prefix) + e.message});
  };

  auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Write);
  // Every early return below leaves this function without reaching commit.
  if (!tx) return fail(database_error("transaction", tx.error()));

  for (const auto& add : step.columns) {
    auto present = column_exists(conn, add.table, add.column);
    if (!present) return fail(std::move(present.error()));
    // Skipping a column the table already has lets a step run on a table that was created with it,
    // or that a previous run already changed.
    if (*present) continue;
    // Table, column and declaration come only from the static step list, so they are joined into
    // the SQL text directly.
    const std::string sql = "ALTER TABLE " + std::string(add.table) + " ADD COLUMN " + std::string(add.column) + " " +
                            std::string(add.declaration);
    if (auto rc = conn.execute(sql); !rc) return failed(add.failure_prefix, rc.error());
  }
  for (const auto& script : step.scripts) {
    // execute_batch lets one script hold several statements. The metadata inserts use OR IGNORE,
    // so values already stored are kept.
    if (auto rc = conn.execute_batch(script.sql); !rc) return failed(script.failure_prefix, rc.error());
  }
  // Written inside the same transaction, so the version moves only when the step's changes commit
  // with it.
  if (auto rc = record_version(conn, step.version); !rc) return rc;
  if (auto rc = tx->commit(); !rc) return fail(database_error("commit", rc.error()));
  return {};
}

}  // namespace

Result<bool> column_exists(const sqlite::Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return fail(database_error("pragma_table_info", stmt.error()));
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    // The pragma starts running on the first step, so a failure there is the query's.
    if (!row) {
      return fail(database_error(first ? "pragma_table_info_query" : "pragma_table_info_next", row.error()));
    }
    if (!*row) return false;
    // Column 1 of table_info holds the column name. The comparison is an exact byte match.
    auto name = stmt->column_text(1);
    if (!name) return fail(database_error("pragma_table_info_get", name.error()));
    if (*name == column) return true;
  }
}

Result<uint32_t> get_schema_version(const sqlite::Connection& conn) {
  auto has_versions = table_exists(conn, "schema_version");
  if (!has_versions) return fail(std::move(has_versions.error()));
  // With no schema_version table the metadata is never consulted; the result is 0.
  if (!*has_versions) return 0u;
  auto versions = table_version(conn);
  if (!versions) return fail(std::move(versions.error()));
  const uint32_t from_table = *versions;
  auto has_metadata = table_exists(conn, "metadata");
  if (!has_metadata) return fail(std::move(has_metadata.error()));
  if (!*has_metadata) return from_table;

  auto stmt = conn.prepare("SELECT value FROM metadata WHERE key = 'schema_version'");
  if (!stmt) return fail(database_error("get_version_metadata", stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(database_error("get_version_metadata", row.error()));
  if (!*row) return from_table;
  auto text = stmt->column_text(0);
  if (!text) return fail(database_error("get_version_metadata", text.error()));

  const auto from_metadata = parse_version_text(*text);
  // Metadata that does not parse, or that reads 0, defers to the table. For example, table 9 with
  // metadata "7" gives 7, so steps 8 and 9 rerun, and their column checks skip what is present.
  if (!from_metadata || *from_metadata == 0 || *from_metadata == from_table) return from_table;
  KLOG(Level::Warn, kTarget, "Schema version mismatch between metadata and schema_version table",
       log::u64("metadata_version", *from_metadata), log::u64("table_version", from_table));
  return std::min(*from_metadata, from_table);
}

Result<bool> schema_is_current(const sqlite::Connection& conn) {
  auto version = get_schema_version(conn);
  // Only a lock error is passed up. Any other failure, or another version, answers false.
  if (!version && is_locked(version.error())) return fail(std::move(version.error()));
  if (!version || *version != kSchemaVersion) return false;
  // True when the query finds a row for every bound set of texts.
  auto all_found = [&](std::string_view sql, const auto& keys, auto&& bind) -> Result<bool> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(database_error("check_schema", stmt.error()));
    for (const auto& key : keys) {
      // A statement cannot be rebound while it is mid-run, so it is reset before each key's
      // binding.
      stmt->reset();
      if (auto rc = bind(*stmt, key); !rc) return fail(database_error("check_schema", rc.error()));
      auto row = stmt->step();
      if (!row) return fail(database_error("check_schema", row.error()));
      if (!*row) return false;
    }
    return true;
  };
  // An empty inventory list passes without any query being run.
  const SchemaInventory& inventory = base_schema_inventory();
  auto objects = all_found("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2", inventory.objects,
                           [](sqlite::Statement& s, const std::pair<std::string, std::string>& object) {
                             auto rc = s.bind_text(1, object.first);
                             return rc ? s.bind_text(2, object.second) : rc;
                           });
  // An error or a false result from the object check is returned as it is, and the metadata keys
  // are not checked.
  if (!objects || !*objects) return objects;
  return all_found("SELECT 1 FROM metadata WHERE key = ?1", inventory.metadata_keys,
                   [](sqlite::Statement& s, const std::string& key) { return s.bind_text(1, key); });
}

Status run_migrations(const sqlite::Connection& conn) {
  auto first = get_schema_version(conn);
  if (!first && is_locked(first.error())) return fail(std::move(first.error()));
  // Non-lock failures inside table reads have already become 0. What reaches this branch are the
  // metadata read failures, which get_schema_version passes up.
  if (!first) {
    KLOG(Level::Error, kTarget, "Database schema is corrupted. Run `kolma clean && kolma scan` to rebuild.");
    return fail(AtlasError::database("check_schema", "Schema version table is corrupted or missing"));
  }
  const uint32_t v = *first;
  // Version 0, meaning nothing stored, returns here the same as the current version, without
  // running any step.
  if (v == 0 || v == kSchemaVersion) {
    KLOG(Level::Debug, kTarget, "Schema is up to date", log::u64("version", kSchemaVersion));
    return {};
  }
  // A newer schema is left untouched, and success is returned.
  if (v > kSchemaVersion) {
    KLOG(Level::Warn, kTarget,
         "Database was created by a newer version of Kolma. Some features may not work correctly. Consider upgrading.",
         log::u64("db_version", v), log::u64("lib_version", kSchemaVersion));
    return {};
  }
  KLOG(Level::Info, kTarget, "Running schema migrations", log::u64("from", v), log::u64("to", kSchemaVersion));

  // The loop goes by this second read, not by `v`. Any failure here, lock or otherwise, is
  // returned unchanged.
  auto second = get_schema_version(conn);
  if (!second) return fail(std::move(second.error()));
  for (const auto& step : steps()) {
    // For example, a stored 6 runs steps 7, 8 and 9 in turn. A failed step stops the loop, leaving
    // later steps for the next call.
    if (step.version <= *second) continue;
    KLOG(Level::Debug, kTarget, "Running migration", log::u64("version", step.version));
    if (auto rc = run_step(conn, step); !rc) return rc;
    // Reported once the step is committed, so the log never claims a step that was rolled back.
    if (!step.completed.empty()) KLOG(Level::Info, kTarget, step.completed);
  }
  KLOG(Level::Info, kTarget, "Migrations complete", log::u64("version", kSchemaVersion));
  return {};
}

}  // namespace kolma::atlas::storage
