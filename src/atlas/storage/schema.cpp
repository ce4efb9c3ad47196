/*
 * Joins the base schema from kHead, the shared per-table scripts and the metadata seeds, and
 * caches the result in a function-local static on first use. schema_indexes and
 * base_schema_inventory do not keep separate lists. They scan that cached text for CREATE and
 * INSERT prefixes, so editing the script changes what they report. Their parsing relies on the
 * exact spacing and wording of those statements.
 */
#include "atlas/storage/schema.hpp"

#include <string>

namespace kolma::atlas::storage {

namespace {

// The schema_version row is inserted only while the table is empty, so later runs keep whatever
// version is stored. This 9, the metadata seed below and kSchemaVersion carry the same number.
constexpr std::string_view kHead = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY
);
INSERT INTO schema_version (version) SELECT 9 WHERE NOT EXISTS (SELECT 1 FROM schema_version);
CREATE TABLE IF NOT EXISTS artifacts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    symbol_name TEXT NOT NULL,
    qualified_name TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    file_path TEXT NOT NULL,
    module_path TEXT NOT NULL,
    signature TEXT,
    docstring TEXT,
    feature TEXT,
    tags TEXT NOT NULL DEFAULT '[]',
    text_blob TEXT,
    hash TEXT,
    http_method TEXT,
    route_path TEXT,
    router_prefix TEXT,
    direct_dependencies TEXT NOT NULL DEFAULT '[]',
    dependency_chain TEXT NOT NULL DEFAULT '[]',
    security_dependencies TEXT NOT NULL DEFAULT '[]',
    request_models TEXT NOT NULL DEFAULT '[]',
    response_models TEXT NOT NULL DEFAULT '[]',
    pydantic_fields_summary TEXT,
    pydantic_validators_summary TEXT,
    line_start INTEGER NOT NULL,
    line_end INTEGER NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_artifacts_symbol_name ON artifacts(symbol_name);
CREATE INDEX IF NOT EXISTS idx_artifacts_qualified_name ON artifacts(qualified_name);
CREATE INDEX IF NOT EXISTS idx_artifacts_feature ON artifacts(feature);
CREATE INDEX IF NOT EXISTS idx_artifacts_kind ON artifacts(kind);
CREATE INDEX IF NOT EXISTS idx_artifacts_file_path ON artifacts(file_path);
CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    hash TEXT NOT NULL,
    last_modified INTEGER NOT NULL,
    parse_status TEXT NOT NULL DEFAULT 'success',
    error_message TEXT,
    line_count INTEGER NOT NULL DEFAULT 0,
    artifact_count INTEGER NOT NULL DEFAULT 0,
    last_scanned DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_files_path ON files(path);
CREATE INDEX IF NOT EXISTS idx_files_hash ON files(hash);
CREATE TABLE IF NOT EXISTS scan_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    completed_at DATETIME,
    status TEXT NOT NULL DEFAULT 'running',
    artifacts_found INTEGER DEFAULT 0,
    files_scanned INTEGER DEFAULT 0,
    files_failed INTEGER DEFAULT 0,
    duration_ms INTEGER,
    git_commit TEXT,
    git_branch TEXT
);
)sql";

// INSERT OR IGNORE keeps any value already stored, so rerunning the script never resets created_at
// or a count.
constexpr std::string_view kMetadata = R"sql(
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO metadata (key, value) VALUES ('schema_version', '9');
INSERT OR IGNORE INTO metadata (key, value) VALUES ('created_at', datetime('now'));
INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_git_commit', '');
INSERT OR IGNORE INTO metadata (key, value) VALUES ('imports_count', '0');
INSERT OR IGNORE INTO metadata (key, value) VALUES ('last_known_latest_mtime', '0');
)sql";

// kHead must come before kEmbeddingsTableSql, whose foreign key references artifacts.
std::string build() {
  std::string sql;
  for (std::string_view part : {kHead, kImportsTableSql, kMetadata, kCallsTableSql, kPatternsTableSql,
                                kDomainsTableSql, kEmbeddingsTableSql}) {
    sql += part;
  }
  return sql;
}

}  // namespace

std::string_view base_schema_sql() {
  // The string is built once, on first call; a function-local static is initialized once even
  // across threads. The returned view points into it and stays valid for the program's life.
  static const std::string sql = build();
  return sql;
}

std::vector<SchemaIndex> schema_indexes(std::string_view table) {
  // Read from the script itself so that the two can never disagree.
  constexpr std::string_view kCreate = "CREATE INDEX IF NOT EXISTS ";
  constexpr std::string_view kOn = " ON ";
  const std::string_view script = base_schema_sql();
  std::vector<SchemaIndex> found;
  // Each search resumes just past the previous match's prefix, so every index statement is visited
  // once in script order.
  for (std::size_t at = script.find(kCreate); at != std::string_view::npos; at = script.find(kCreate, at)) {
    at += kCreate.size();
    const std::size_t end = script.find(';', at);
    const std::string_view rest = script.substr(at, end - at);  // "name ON table(columns)"
    const std::size_t on = rest.find(kOn);
    const std::size_t paren = rest.find('(');
    // For example, "idx_files_path ON files(path)" gives table text "files" and name
    // "idx_files_path". Rest without " ON " before a "(" is skipped. The table match is exact, so
    // "file" does not select files' indexes.
    if (on == std::string_view::npos || paren == std::string_view::npos || paren < on) continue;
    if (rest.substr(on + kOn.size(), paren - on - kOn.size()) != table) continue;
    found.push_back({std::string(rest.substr(0, on)), "CREATE INDEX " + std::string(rest)});
  }
  return found;
}

const SchemaInventory& base_schema_inventory() {
  // Read from the script itself so that the two can never disagree.
  static const SchemaInventory inventory = [] {
    SchemaInventory out;
    const std::string_view script = base_schema_sql();
    // each collects, for every occurrence of lead, the text up to the first character in stops. A
    // table name ends at the space before "(", an index name at the space before ON, and a
    // metadata key at its closing quote.
    auto each = [&](std::string_view lead, std::string_view stops, auto&& take) {
      for (std::size_t at = script.find(lead); at != std::string_view::npos; at = script.find(lead, at)) {
        at += lead.size();
        take(std::string(script.substr(at, script.find_first_of(stops, at) - at)));
      }
    };
    each("CREATE TABLE IF NOT EXISTS ", " (", [&](std::string name) { out.objects.emplace_back("table", name); });
    each("CREATE INDEX IF NOT EXISTS ", " ", [&](std::string name) { out.objects.emplace_back("index", name); });
    // Only the INSERT OR IGNORE lines of kMetadata contain this prefix, so each seeded key is
    // listed once, in script order.
    each("INTO metadata (key, value) VALUES ('", "'", [&](std::string key) { out.metadata_keys.push_back(key); });
    return out;
  }();
  return inventory;
}

}  // namespace kolma::atlas::storage
