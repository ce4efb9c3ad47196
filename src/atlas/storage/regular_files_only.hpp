// A database and the files SQLite keeps beside it (`-journal`, `-wal`,
// `-shm`) must be regular files. SQLite opens them with blocking opens and
// retries an open the system interrupted, so a FIFO at one of those names
// (an archive of a project can carry one) would hang the call for good,
// Ctrl-C included; a device or a link there would read or write elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kolma::atlas::sqlite {

// What is wrong with the files at `db_path` and beside it, named plainly;
// nothing when each is absent or a regular file. The database itself may be
// a link: the open that follows refuses one with its own message.
std::optional<std::string> irregular_database_file(const std::filesystem::path& db_path);

// The name of a SQLite file system layer that is the default one except that
// it refuses to open any named file that exists and is not a regular file:
// the same check at every open SQLite makes later on, where a journal found
// on disk is opened to be replayed.
const char* regular_files_only_vfs();

}  // namespace kolma::atlas::sqlite
