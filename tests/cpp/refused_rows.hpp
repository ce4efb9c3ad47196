// Fault injection for the store tests: makes inserts into one table fail at
// chosen rows, as a full disk or a broken file would part-way through a
// batch. The index connection runs no triggers, so the refusal is a CHECK
// constraint written into the table's definition by a connection of the
// test's own; the index connection rereads the schema before its next
// statement.
#pragma once

#include <doctest/doctest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kolma_test {

namespace detail {
inline void edit_table_definition(const std::filesystem::path& db, std::string_view table, const std::string& sql) {
  sqlite3* handle = nullptr;
  REQUIRE(sqlite3_open(db.c_str(), &handle) == SQLITE_OK);
  const std::string script = "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = " + sql +
                             " WHERE type = 'table' AND name = '" + std::string(table) +
                             "'; PRAGMA writable_schema = OFF;";
  char* message = nullptr;
  const int rc = sqlite3_exec(handle, script.c_str(), nullptr, nullptr, &message);
  const std::string error = message ? message : "";
  sqlite3_free(message);
  // Other connections notice a schema change by its cookie.
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "PRAGMA schema_version", -1, &stmt, nullptr);
  sqlite3_step(stmt);
  const std::string bump = "PRAGMA schema_version = " + std::to_string(sqlite3_column_int64(stmt, 0) + 1);
  sqlite3_finalize(stmt);
  sqlite3_exec(handle, bump.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(handle);
  REQUIRE_MESSAGE(rc == SQLITE_OK, error);
}
}  // namespace detail

// From now on an insert into `table` of a row for which `condition` (SQL
// over the table's columns) holds fails with "CHECK constraint failed".
inline void refuse_rows(const std::filesystem::path& db, std::string_view table, std::string_view condition) {
  std::string quoted;
  for (char c : ", CONSTRAINT test_refusal CHECK (NOT (" + std::string(condition) + ")))") {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  detail::edit_table_definition(db, table, "substr(rtrim(sql), 1, length(rtrim(sql)) - 1) || '" + quoted + "'");
}

// Takes the refusal off again.
inline void allow_rows(const std::filesystem::path& db, std::string_view table) {
  detail::edit_table_definition(db, table, "substr(sql, 1, instr(sql, ', CONSTRAINT test_refusal') - 1) || ')'");
}

}  // namespace kolma_test
