// Loading a batch that is large next to its table. Keeping every secondary
// index in step row by row costs a random B-tree insertion per index per row;
// building an index once over the finished table is a single sort. A bulk
// load therefore drops the secondary indexes of the tables it covers and
// builds them again at the end, from the very statements that made them, in
// their original order. All of it runs inside the caller's transaction, so
// the schema at rest never changes: a failure or a killed process rolls the
// dropped indexes back together with the rows.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/storage/sqlite.hpp"

namespace kolma::atlas::storage {

// How many rows a coming load brings to one table.
struct TableLoad {
  std::string_view table;
  std::size_t incoming_rows;
};

// Obtained from Repository::begin_bulk_load inside an open transaction; one
// at a time per connection. A table's indexes are dropped only when the batch
// is large (a few thousand rows) and the table holds at most twice as many
// rows, and only when every secondary index on it is one the schema makes,
// exactly as the schema makes it. finish() must run before the transaction
// commits: until it has, every commit on the connection is refused (it rolls
// back instead), and dropping an unfinished load, or a begin that fails after
// its first drop, rolls the whole transaction back, so a schema without its
// indexes can never be committed.
class BulkLoad {
 public:
  BulkLoad(BulkLoad&& other) noexcept;
  BulkLoad& operator=(BulkLoad&&) = delete;
  BulkLoad(const BulkLoad&) = delete;
  BulkLoad& operator=(const BulkLoad&) = delete;
  ~BulkLoad();

  // Tables whose indexes are dropped for this load, in the order given.
  const std::vector<std::string>& tables() const { return tables_; }

  // Builds the dropped indexes again. After a failure the load stays
  // unfinished; dropping it then rolls the transaction back.
  Status finish();

 private:
  friend class Repository;
  struct DroppedIndex {
    std::string name;
    std::string sql;
  };
  // Decides per table and drops what is worth dropping.
  static Result<BulkLoad> begin(const sqlite::Connection& conn, std::span<const TableLoad> tables);
  explicit BulkLoad(const sqlite::Connection* conn) : conn_(conn) {}
  void abandon();

  const sqlite::Connection* conn_ = nullptr;  // null once finished or moved from
  std::vector<std::string> tables_;
  std::vector<DroppedIndex> dropped_;  // in creation order
};

}  // namespace kolma::atlas::storage
