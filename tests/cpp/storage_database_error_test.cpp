// Which SQLite failures the staleness gate takes for a lock held elsewhere,
// and which for an index it cannot write but can still read.
#include <doctest/doctest.h>
#include <sqlite3.h>

#include "atlas/storage/database_error.hpp"

using kolma::atlas::AtlasError;
using kolma::atlas::storage::database_error;
using kolma::atlas::storage::is_locked;
using kolma::atlas::storage::is_unwritable;

TEST_CASE("database errors: a lock held elsewhere and an unwritable index are told from other failures") {
  struct Case {
    int code;
    bool locked;
    bool unwritable;
  };
  // Extended codes sit beside their primaries, so BUSY_SNAPSHOT and READONLY_DIRECTORY must
  // classify as BUSY and READONLY do. SQLITE_IOERR splits by extended code: write and fsync
  // failures are unwritable, read failures are neither. FULL and CANTOPEN count as unwritable too.
  const Case cases[] = {
      {SQLITE_BUSY, true, false},
      {SQLITE_BUSY_SNAPSHOT, true, false},
      {SQLITE_LOCKED_SHAREDCACHE, true, false},
      {SQLITE_READONLY, false, true},
      {SQLITE_READONLY_DIRECTORY, false, true},
      {SQLITE_FULL, false, true},
      {SQLITE_CANTOPEN, false, true},
      {SQLITE_IOERR_WRITE, false, true},
      {SQLITE_IOERR_FSYNC, false, true},
      // A failed read says the index itself may be unsound.
      {SQLITE_IOERR_READ, false, false},
      {SQLITE_IOERR_SHORT_READ, false, false},
      {SQLITE_CORRUPT, false, false},
      {SQLITE_NOTADB, false, false},
      {SQLITE_ERROR, false, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.code);
    // The message is always "Database error in " followed by the operation and SQLite's own text
    // for the code.
    const AtlasError error = database_error("step", kolma::atlas::sqlite::Error{c.code, sqlite3_errstr(c.code)});
    CHECK(error.message() == std::string("Database error in step: ") + sqlite3_errstr(c.code));
    CHECK(is_locked(error) == c.locked);
    CHECK(is_unwritable(error) == c.unwritable);
  }
  // Failures SQLite did not report are neither.
  for (const AtlasError& other : {AtlasError::database("count", "query returned no rows"),
                                  AtlasError(AtlasError::Io{kolma::atlas::IoError::custom("disk full")})}) {
    // One error is a database error built from plain text with no SQLite code, the other an I/O
    // error; neither carries a code to classify.
    CHECK_FALSE(is_locked(other));
    CHECK_FALSE(is_unwritable(other));
  }
}

TEST_CASE("database errors: a write into an index moved or replaced under the call says so") {
  // SQLITE_READONLY_DBMOVED gets its own wording instead of SQLite's text, stating what happened
  // and what the next call does.
  const AtlasError error = database_error(
      "upsert_artifact", kolma::atlas::sqlite::Error{SQLITE_READONLY_DBMOVED, sqlite3_errstr(SQLITE_READONLY_DBMOVED)});
  CHECK(error.message() ==
        "Database error in upsert_artifact: the index file was moved or replaced while this call wrote it; the next "
        "call opens the index at its path");
}
