#include "atlas/storage/own_table.hpp"

#include <sqlite3.h>

#include <string>

namespace kolma::atlas::storage {

sqlite::Done check_own_table(const sqlite::Connection& conn, std::string_view table) {
  // The table's kind, and its first column that is not stored as written
  // (2 and 3: generated; 1: hidden, which only a virtual table has).
  auto stmt = conn.prepare(
      "SELECT type, (SELECT name FROM pragma_table_xinfo(?1, 'main') WHERE hidden <> 0 LIMIT 1) "
      "FROM pragma_table_list(?1) WHERE schema = 'main'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto rc = stmt->bind_text(1, table); !rc) return rc;
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row means the table is not in main, and that passes.
  if (!*row) return {};
  auto type = stmt->column_text(0);
  if (!type) return std::unexpected(std::move(type.error()));
  const std::string lead = "table " + std::string(table) + " is not the index's own: ";
  if (*type != "table") {
    // The type reads "view", "virtual" or "shadow", so a virtual table gives "it is a virtual
    // table" and a view gives "it is a view".
    return std::unexpected(sqlite::Error{SQLITE_ERROR, lead + "it is a " + *type + (*type == "view" ? "" : " table")});
  }
  auto column = stmt->column_optional_text(1);
  if (!column) return std::unexpected(std::move(column.error()));
  // The subquery gives NULL when no column is hidden or generated, so a name here fails the table.
  if (*column) return std::unexpected(sqlite::Error{SQLITE_ERROR, lead + "its column " + **column + " is generated"});
  return {};
}

}  // namespace kolma::atlas::storage
