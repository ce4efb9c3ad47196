#include "atlas/storage/bulk_load.hpp"

#include <utility>

#include "atlas/storage/database_error.hpp"
#include "atlas/storage/repository.hpp"
#include "atlas/storage/schema.hpp"

namespace kolma::atlas::storage {

namespace {

// Below this, keeping the indexes in step costs less than the schema changes
// of dropping and rebuilding them.
constexpr std::size_t kMinBulkRows = 2048;

std::unexpected<AtlasError> failed(const sqlite::Error& e) { return fail(database_error("bulk_load", e)); }

// Rows in `table`, counted no further than `cap` + 1. The name is one of the
// schema's own tables, never outside text.
sqlite::Expected<std::size_t> rows_up_to(const sqlite::Connection& conn, std::string_view table, std::size_t cap) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM " + std::string(table) + " LIMIT ?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto rc = stmt->bind_int64(1, static_cast<int64_t>(cap) + 1); !rc) return std::unexpected(std::move(rc.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  auto count = stmt->column_int64(0);
  if (!count) return std::unexpected(std::move(count.error()));
  return static_cast<std::size_t>(*count);
}

// The table's secondary indexes as stored, oldest first; nothing unless every
// one of them is an index of our own schema, recorded exactly as the schema
// makes it. Anything else (an index added by hand, an older spelling) is left
// alone: rebuilding it from text read out of the file would run that text
// with full trust, and leaving some indexes in place would change the order
// in which the planner sees them.
sqlite::Expected<std::vector<SchemaIndex>> droppable_indexes(const sqlite::Connection& conn, std::string_view table) {
  const std::vector<SchemaIndex> ours = schema_indexes(table);
  auto stmt = conn.prepare(
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ?1 AND sql IS NOT NULL ORDER BY rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto rc = stmt->bind_text(1, table); !rc) return std::unexpected(std::move(rc.error()));
  std::vector<SchemaIndex> present;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto name = stmt->column_text(0);
    auto sql = stmt->column_text(1);
    if (!name || !sql) return std::vector<SchemaIndex>{};
    bool known = false;
    for (const SchemaIndex& index : ours) known = known || (index.name == *name && index.sql == *sql);
    if (!known) return std::vector<SchemaIndex>{};
    present.push_back({std::move(*name), std::move(*sql)});
  }
  return present;
}

}  // namespace

Result<BulkLoad> BulkLoad::begin(const sqlite::Connection& conn, std::span<const TableLoad> tables) {
  if (!conn.in_transaction()) {
    return fail(AtlasError::database("bulk_load", "a bulk load must run inside a transaction"));
  }
  BulkLoad load(&conn);
  for (const TableLoad& t : tables) {
    if (t.incoming_rows < kMinBulkRows || schema_indexes(t.table).empty()) continue;
    // A row kept in step costs about three times its share of a rebuild, so
    // rebuilding pays off while the table holds at most twice the batch, even
    // if none of its rows goes away meanwhile.
    const std::size_t cap = 2 * t.incoming_rows;
    auto existing = rows_up_to(conn, t.table, cap);
    if (!existing) return failed(existing.error());
    if (*existing > cap) continue;
    auto indexes = droppable_indexes(conn, t.table);
    if (!indexes) return failed(indexes.error());
    if (indexes->empty()) continue;
    // From the first drop on, the transaction must not commit until finish().
    conn.refuse_commits(true);
    for (SchemaIndex& index : *indexes) {
      if (auto rc = conn.execute("DROP INDEX main." + index.name); !rc) return failed(rc.error());
      load.dropped_.push_back({std::move(index.name), std::move(index.sql)});
    }
    load.tables_.emplace_back(t.table);
  }
  return load;
}

BulkLoad::BulkLoad(BulkLoad&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      tables_(std::move(other.tables_)),
      dropped_(std::move(other.dropped_)) {}

BulkLoad::~BulkLoad() { abandon(); }

Status BulkLoad::finish() {
  if (conn_ == nullptr) return {};
  if (!dropped_.empty()) {
    // Were the transaction gone, the indexes would be back already and creating them again would fail.
    if (!conn_->in_transaction()) return failed(sqlite::Error{0, "the transaction ended before the bulk load finished"});
    while (!dropped_.empty()) {
      if (auto rc = conn_->execute(dropped_.front().sql); !rc) return failed(rc.error());
      dropped_.erase(dropped_.begin());
    }
  }
  conn_->refuse_commits(false);
  conn_ = nullptr;
  return {};
}

void BulkLoad::abandon() {
  if (conn_ == nullptr) return;
  // Only a rollback brings the dropped indexes back without rebuilding them.
  if (!dropped_.empty() && conn_->in_transaction()) (void)conn_->execute("ROLLBACK");
  // Also when the first drop failed: the refusal was already in place.
  conn_->refuse_commits(false);
  conn_ = nullptr;
}

Result<BulkLoad> Repository::begin_bulk_load(std::span<const TableLoad> tables) const {
  return BulkLoad::begin(conn_, tables);
}

}  // namespace kolma::atlas::storage
