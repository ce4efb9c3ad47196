#include "atlas/storage/regular_files_only.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <string_view>

#include "atlas/error.hpp"

namespace kolma::atlas::sqlite {

namespace {

constexpr std::array<std::string_view, 4> kSuffixes = {"", "-journal", "-wal", "-shm"};
constexpr const char* kVfsName = "kolma-regular-files";

// Present and neither a regular file nor, where allowed, a link.
bool irregular(const char* name, bool link_allowed) {
  struct stat st {};
  if (::lstat(name, &st) != 0) return false;  // absent: SQLite creates it
  if (S_ISREG(st.st_mode)) return false;
  return !(link_allowed && S_ISLNK(st.st_mode));
}

sqlite3_vfs* base_vfs(sqlite3_vfs* ours) { return static_cast<sqlite3_vfs*>(ours->pAppData); }

int open_regular_only(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // The main database's own link is refused by the base layer (opened with
  // SQLITE_OPEN_NOFOLLOW), with a result code that says so.
  if (name != nullptr && irregular(name, (flags & SQLITE_OPEN_MAIN_DB) != 0)) {
    file->pMethods = nullptr;  // nothing to close
    return SQLITE_CANTOPEN;
  }
  sqlite3_vfs* base = base_vfs(vfs);
  return base->xOpen(base, name, file, flags, out_flags);
}

sqlite3_vfs* make_vfs() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return nullptr;
  static sqlite3_vfs vfs = *base;
  vfs.pNext = nullptr;
  vfs.zName = kVfsName;
  vfs.pAppData = base;
  vfs.xOpen = open_regular_only;
  if (sqlite3_vfs_register(&vfs, /*makeDflt=*/0) != SQLITE_OK) return nullptr;
  return &vfs;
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

const char* regular_files_only_vfs() {
  // Registered once, on first use, from whichever thread opens first.
  static sqlite3_vfs* const vfs = make_vfs();
  return vfs ? kVfsName : nullptr;
}

}  // namespace kolma::atlas::sqlite
