// The index layout at the current schema version. The script is idempotent
// (IF NOT EXISTS, INSERT OR IGNORE) and runs on every open; the table scripts
// are shared with the migrations that introduced those tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolma::atlas::storage {

inline constexpr uint32_t kSchemaVersion = 9;

inline constexpr std::string_view kImportsTableSql = R"sql(
CREATE TABLE IF NOT EXISTS imports (
    source_file TEXT NOT NULL,
    target_file TEXT NOT NULL,
    import_name TEXT NOT NULL,
    import_type TEXT NOT NULL,
    line_number INTEGER NOT NULL,
    alias TEXT,
    is_wildcard INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (source_file, target_file, import_name, line_number)
);
CREATE INDEX IF NOT EXISTS idx_imports_source ON imports(source_file);
CREATE INDEX IF NOT EXISTS idx_imports_target ON imports(target_file);
CREATE INDEX IF NOT EXISTS idx_imports_name ON imports(import_name);
)sql";

inline constexpr std::string_view kCallsTableSql = R"sql(
CREATE TABLE IF NOT EXISTS calls (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    caller_qualified_name TEXT NOT NULL,
    callee_qualified_name TEXT NOT NULL,
    caller_file TEXT NOT NULL,
    line_number INTEGER NOT NULL,
    call_type TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (caller_qualified_name, callee_qualified_name, line_number)
);
CREATE INDEX IF NOT EXISTS idx_calls_caller ON calls(caller_qualified_name);
CREATE INDEX IF NOT EXISTS idx_calls_callee ON calls(callee_qualified_name);
CREATE INDEX IF NOT EXISTS idx_calls_file ON calls(caller_file);
)sql";

inline constexpr std::string_view kPatternsTableSql = R"sql(
CREATE TABLE IF NOT EXISTS patterns (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pattern_type TEXT NOT NULL,
    name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    confidence REAL NOT NULL,
    artifacts TEXT NOT NULL DEFAULT '[]',
    indicators TEXT NOT NULL DEFAULT '[]',
    explanation TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_patterns_type ON patterns(pattern_type);
CREATE INDEX IF NOT EXISTS idx_patterns_name ON patterns(name);
CREATE INDEX IF NOT EXISTS idx_patterns_confidence ON patterns(confidence);
)sql";

inline constexpr std::string_view kDomainsTableSql = R"sql(
CREATE TABLE IF NOT EXISTS domains (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    files TEXT NOT NULL DEFAULT '[]',
    keywords TEXT NOT NULL DEFAULT '[]',
    artifact_count INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_domains_name ON domains(name);
)sql";

inline constexpr std::string_view kEmbeddingsTableSql = R"sql(
CREATE TABLE IF NOT EXISTS embeddings (
    artifact_id INTEGER PRIMARY KEY,
    embedding BLOB,
    embedding_model TEXT,
    embedding_dim INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (artifact_id) REFERENCES artifacts(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_embeddings_model ON embeddings(embedding_model);
)sql";

// The whole base schema, in the order the tables depend on each other.
std::string_view base_schema_sql();

// A secondary index of the base schema, with its statement as SQLite records
// it in sqlite_master (the IF NOT EXISTS dropped, no trailing semicolon).
struct SchemaIndex {
  std::string name;
  std::string sql;
};

// The secondary indexes the base schema creates on `table`, in creation order.
std::vector<SchemaIndex> schema_indexes(std::string_view table);

// What the base schema puts in place: its tables and indexes (type and name,
// as sqlite_master lists them) and the metadata keys it seeds.
struct SchemaInventory {
  std::vector<std::pair<std::string, std::string>> objects;
  std::vector<std::string> metadata_keys;
};
const SchemaInventory& base_schema_inventory();

}  // namespace kolma::atlas::storage
