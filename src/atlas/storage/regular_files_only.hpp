// A database and the files SQLite keeps beside it (`-journal`, `-wal`,
// `-shm`) must be regular files: a FIFO at one of those names (an archive of
// a project can carry one) would block an open, and a device or a link there
// would read or write elsewhere. The file layer refuses such a file at every
// open (pinned_directory_vfs.hpp), but only as "unable to open database
// file"; this check, made first, says which file is at fault.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kolma::atlas::sqlite {

// What is wrong with the files at `db_path` and beside it, named plainly;
// nothing when each is absent or a regular file. The database itself may be
// a link: the open that follows refuses one with its own message.
std::optional<std::string> irregular_database_file(const std::filesystem::path& db_path);

}  // namespace kolma::atlas::sqlite
