#include "atlas/storage/database_error.hpp"

#include <sqlite3.h>

namespace kolma::atlas::storage {

namespace {

// The code of a database error SQLite reported, else nothing to judge.
int sqlite_code(const AtlasError& error) {
  const auto* database = error.get_if<AtlasError::Database>();
  return database ? database->code : 0;
}

}  // namespace

AtlasError database_error(std::string operation, const sqlite::Error& error) {
  // SQLite's own text ("attempt to write a readonly database") says nothing
  // of the move, nor that the index at the path is there to be used.
  if (error.code == SQLITE_READONLY_DBMOVED) {
    return AtlasError::Database{std::move(operation),
                                "the index file was moved or replaced while this call wrote it; the next call opens "
                                "the index at its path",
                                error.code};
  }
  return AtlasError::Database{std::move(operation), error.message, error.code};
}

bool is_locked(const AtlasError& error) {
  const int primary = sqlite_code(error) & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_unwritable(const AtlasError& error) {
  const int code = sqlite_code(error);
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
      return true;
    case SQLITE_IOERR:
      // Only the steps of a write: a failed read says the index itself may
      // be unsound, and answering from it would hide that.
      return code == SQLITE_IOERR_WRITE || code == SQLITE_IOERR_FSYNC || code == SQLITE_IOERR_DIR_FSYNC ||
             code == SQLITE_IOERR_TRUNCATE || code == SQLITE_IOERR_DELETE;
    default:
      return false;
  }
}

}  // namespace kolma::atlas::storage
