// A failed SQLite call as the engine's error, and the kinds of failure the
// staleness gate must tell apart: a database another connection holds is
// neither an absent index nor an old one, and an index that cannot be
// written can still be read as it stands.
#pragma once

#include <string>

#include "atlas/error.hpp"
#include "atlas/storage/sqlite.hpp"

namespace kolma::atlas::storage {

// AtlasError::Database naming `operation`, with SQLite's text and code; a
// write into an index moved or replaced under it says that instead.
AtlasError database_error(std::string operation, const sqlite::Error& error);

// Another connection holds the database past the busy timeout
// (SQLITE_BUSY or SQLITE_LOCKED, any extended code).
bool is_locked(const AtlasError& error);

// The index cannot be written where it lies: a read-only file, directory or
// file system, a full disk, a journal that cannot be created, an I/O error
// while writing. Reading it as it stands still works.
bool is_unwritable(const AtlasError& error);

}  // namespace kolma::atlas::storage
