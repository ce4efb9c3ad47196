// Many rows through multi-row INSERT statements. SQLite pays part of an
// INSERT's cost per statement run rather than per row (the AUTOINCREMENT
// bookkeeping, the statement journal, the VDBE start-up), so carrying a chunk
// of rows per run makes large batches markedly cheaper. Rows are still
// applied one after another in the given order, so conflict clauses
// (OR REPLACE, ON CONFLICT ... DO UPDATE) resolve exactly as with one
// statement per row, duplicates inside the batch included.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "atlas/storage/sqlite.hpp"

namespace kolma::atlas::storage {

// The pieces of one INSERT: `head` up to and including VALUES, one `row`
// tuple whose parameters are all anonymous "?" (numbered left to right across
// the rows), and an optional `tail` such as an upsert clause.
struct InsertShape {
  std::string_view head;
  std::string_view row;
  int parameters_per_row;
  std::string_view tail;
};

std::string multi_row_sql(const InsertShape& shape, std::size_t rows);

// Rows per statement: a fixed chunk, bounded by the connection's parameter limit.
std::size_t rows_per_statement(const sqlite::Connection& conn, const InsertShape& shape);

// Inserts `records` in order. `bind_row(stmt, first_parameter, record)` binds
// one row's parameters starting at `first_parameter`; it may borrow text from
// the record, which outlives the statement. Stops at the first failure.
template <class Record, class BindRow>
sqlite::Done insert_rows(const sqlite::Connection& conn, const InsertShape& shape, std::span<const Record> records,
                         BindRow bind_row) {
  const std::size_t chunk = rows_per_statement(conn, shape);
  sqlite::Statement stmt;
  std::size_t prepared_rows = 0;
  for (std::size_t at = 0; at < records.size();) {
    const std::size_t rows = std::min(chunk, records.size() - at);
    if (rows != prepared_rows) {
      auto prepared = conn.prepare(multi_row_sql(shape, rows));
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      stmt = std::move(*prepared);
      prepared_rows = rows;
    }
    sqlite::Done rc;
    for (std::size_t i = 0; i < rows && rc; ++i) {
      rc = bind_row(stmt, static_cast<int>(i) * shape.parameters_per_row + 1, records[at + i]);
    }
    if (rc) rc = stmt.execute();
    // Dropping the bindings at once keeps borrowed text from being referenced
    // past this chunk, whatever happens next.
    stmt.reset();
    if (!rc) return rc;
    at += rows;
  }
  return {};
}

}  // namespace kolma::atlas::storage
