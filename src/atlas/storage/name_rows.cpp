// What the in-memory name search reads from the index: the freshness stamp,
// the searched texts of every row, and the chosen rows by id.
#include <sqlite3.h>
#include <strings.h>

#include <memory>
#include <string>

#include "atlas/storage/database_error.hpp"
#include "atlas/storage/own_table.hpp"
#include "atlas/storage/repository.hpp"

namespace kolma::atlas::storage {

namespace {

// Lets the unique_ptr below finalize its statement on every early return, so no failure path leaks
// a prepared statement.
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, Finalize>;

// The raw API reads the texts without the wrapper's copy and UTF-8 check:
// the matcher takes any bytes, as SQLite's LIKE does.
RawStatement prepare_raw(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // A failed prepare may still have set stmt, so it is finalized here (finalizing null does
  // nothing). The null result tells callers to read the connection's error.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return RawStatement(stmt);
}

// Must run before any other call on db, which could replace the code and message it reads.
sqlite::Error last_error(sqlite3* db) { return {sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

// The exact ranks and the order compare names byte for byte, which holds
// only for UTF-8 texts under the BINARY collation.
Result<bool> texts_compare_as_bytes(sqlite3* db) {
  RawStatement stmt = prepare_raw(db, "PRAGMA encoding");
  if (!stmt) return fail(database_error("load_name_index", last_error(db)));
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return fail(database_error("load_name_index", last_error(db)));
  const auto* encoding = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  // A UTF-16 database gives false, not an error, and the loader then returns no index.
  if (encoding == nullptr || std::string(encoding) != "UTF-8") return false;
  for (const char* column : {"symbol_name", "qualified_name"}) {
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(db, nullptr, "artifacts", column, nullptr, &collation, nullptr, nullptr,
                                      nullptr) != SQLITE_OK) {
      return fail(database_error("load_name_index", last_error(db)));
    }
    // Only the two columns that the ranks and the order compare are checked. A declared NOCASE,
    // for example, gives false. The name is compared ignoring case, as SQLite treats collation
    // names.
    if (collation == nullptr || ::strcasecmp(collation, "BINARY") != 0) return false;
  }
  return true;
}

}  // namespace

Result<ChangeStamp> Repository::change_stamp() const {
  sqlite3* db = conn_.handle();
  RawStatement stmt = prepare_raw(db, "PRAGMA data_version");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
    return fail(database_error("change_stamp", last_error(db)));
  }
  // data_version moves when another connection commits, and total_changes64 counts this
  // connection's own changes. Comparing two stamps therefore shows a write from either side.
  return ChangeStamp{sqlite3_column_int64(stmt.get(), 0), sqlite3_total_changes64(db)};
}

Result<std::optional<NameIndex>> Repository::load_name_index() const {
  // The layout check runs first, so a generated or virtual table is refused before any row is
  // read.
  if (auto own = check_own_table(conn_, "artifacts"); !own) {
    return fail(database_error("load_name_index", own.error()));
  }
  sqlite3* db = conn_.handle();
  auto comparable = texts_compare_as_bytes(db);
  if (!comparable) return fail(std::move(comparable.error()));
  // An empty optional, not an error, means no in-memory index can stand in for the search.
  if (!*comparable) return std::optional<NameIndex>{};

  RawStatement stmt = prepare_raw(db, "SELECT id, symbol_name, qualified_name, module_path, file_path FROM artifacts");
  if (!stmt) return fail(database_error("load_name_index", last_error(db)));
  NameIndex index;
  // These views point into SQLite's buffers, which last only until the next step, so add must copy
  // them before the loop steps again.
  std::string_view texts[4];
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    // Any other step result, busy included, fails the load, and the partly built index is dropped.
    if (rc != SQLITE_ROW) return fail(database_error("load_name_index", last_error(db)));
    for (int i = 0; i < 4; ++i) {
      // NULL, numbers and blobs compare and match by rules of their own.
      if (sqlite3_column_type(stmt.get(), i + 1) != SQLITE_TEXT) return std::optional<NameIndex>{};
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i + 1));
      // The size is read after the text so that it counts the bytes of the text form. An empty
      // text may come back as a null pointer, which becomes an empty view.
      const int size = sqlite3_column_bytes(stmt.get(), i + 1);
      texts[i] = std::string_view(data ? data : "", static_cast<std::size_t>(size));
    }
    index.add(sqlite3_column_int64(stmt.get(), 0), texts[0], texts[1], texts[2], texts[3]);
  }
  return std::optional<NameIndex>(std::move(index));
}

Result<std::vector<Artifact>> Repository::artifacts_by_id(std::span<const int64_t> ids) const {
  std::vector<Artifact> result;
  // No ids return at once, without preparing a statement.
  if (ids.empty()) return result;
  auto stmt = prepare_read("artifacts", std::string(kArtifactSelect) + " WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  result.reserve(ids.size());
  // One statement is reset and rebound for each id, so the result follows the order of ids. An id
  // with no row is skipped, and a repeated id repeats its artifact. For example, ids {7, 3, 7}
  // with no row 3 give artifacts 7 and 7.
  for (int64_t id : ids) {
    stmt->reset();
    if (auto bound = stmt->bind_int64(1, id); !bound) return fail(database_error("query", bound.error()));
    auto row = stmt->step();
    if (!row) return fail(database_error("read_row", row.error()));
    if (!*row) continue;
    auto artifact = artifact_from_row(*stmt);
    if (!artifact) return fail(database_error("read_row", artifact.error()));
    result.push_back(std::move(*artifact));
  }
  return result;
}

std::size_t Repository::like_pattern_limit() const {
  // Passing -1 reads the limit without changing it, and a value that is not positive is reported
  // as 0.
  const int limit = sqlite3_limit(conn_.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  return limit > 0 ? static_cast<std::size_t>(limit) : 0;
}

}  // namespace kolma::atlas::storage
