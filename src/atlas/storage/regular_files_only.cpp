/*
 * Checks the database path and the journal, WAL and shared-memory names beside it with lstat, and
 * returns a message naming the first one that exists and is neither a regular file nor, for the
 * database alone, a link.
 */
#include "atlas/storage/regular_files_only.hpp"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "atlas/error.hpp"

namespace kolma::atlas::sqlite {

namespace {

// The empty suffix stands for the database path itself, checked first.
constexpr std::array<std::string_view, 4> kSuffixes = {"", "-journal", "-wal", "-shm"};

// Present and neither a regular file nor, where allowed, a link.
bool irregular(const char* name, bool link_allowed) {
  struct stat st {};
  // lstat does not follow a link, so a link at a sidecar name is itself judged irregular.
  if (::lstat(name, &st) != 0) return false;  // absent: SQLite creates it
  if (S_ISREG(st.st_mode)) return false;
  return !(link_allowed && S_ISLNK(st.st_mode));
}

}  // namespace

std::optional<std::string> irregular_database_file(const std::filesystem::path& db_path) {
  for (std::string_view suffix : kSuffixes) {
    const std::string name = db_path.native() + std::string(suffix);
    if (irregular(name.c_str(), suffix.empty())) {
      return "refusing to open the database: '" + path_to_display(name) + "' is not a regular file";
    }
  }
  return std::nullopt;
}

}  // namespace kolma::atlas::sqlite
