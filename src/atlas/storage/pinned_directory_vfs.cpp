#include "atlas/storage/pinned_directory_vfs.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atlas/storage/journal_lock.hpp"
#include "core/unique_fd.hpp"

namespace kolma::atlas::sqlite {

namespace {

constexpr const char* kVfsName = "kolma-pinned-directory";

// A file's identity, as a stat gives it.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;

  static Identity of(const struct stat& st) { return {st.st_dev, st.st_ino, true}; }
  bool is(const struct stat& st) const { return known && st.st_dev == device && st.st_ino == inode; }
};

// Where one database connection's files lie: the directory it opened the
// database in, held open, and the database file it opened there.
struct Place {
  core::UniqueFd dir_fd;
  std::string dir;       // the directory's path, ending in '/'
  std::string dir_path;  // the same without the '/', but for the root
  std::string db_name;   // the database's name in it
  Identity directory;
  Identity database;
  // SQLite's own pointers to the names of the files beside the database, as
  // it passes them to the layer's methods: told apart by address, not by
  // text, so another connection's identical names are not taken for these.
  const char* journal = nullptr;
  const char* wal = nullptr;
  // The journal and WAL this connection last opened for writing, each held
  // open by a descriptor of the layer's own from that open until SQLite
  // deletes the file (or opens its name again). Once the database has moved,
  // that file is still the connection's to remove, and no other file at its
  // name is: told apart by the identity of a file this descriptor keeps from
  // being freed, since a file made after it was freed may get its inode
  // number. The descriptor also keeps the journal's lock (journal_lock.hpp)
  // until the journal is gone from its name.
  core::UniqueFd own_journal;
  core::UniqueFd own_wal;

  // The database is no longer the file at its path: deleted (the directory
  // with it, or alone), replaced, or its directory renamed away or replaced.
  // Judged by the path, the directories included, and not inside the held
  // directory alone: an index moved away whole is still whole in there. A
  // link put in the directory's place is no longer the directory opened.
  bool moved() const {
    struct stat st {};
    if (::lstat(dir_path.c_str(), &st) != 0 || !directory.is(st)) return true;
    return ::fstatat(dir_fd.get(), db_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !database.is(st);
  }

  const core::UniqueFd* own_file(const char* name) const {
    if (name == journal) return &own_journal;
    if (name == wal) return &own_wal;
    return nullptr;
  }
  core::UniqueFd* own_file(const char* name) {
    return const_cast<core::UniqueFd*>(std::as_const(*this).own_file(name));
  }

  // Whether the file SQLite names `name` beside the database is the one this
  // connection opened there itself for writing.
  bool opened_here(const char* name) const {
    const core::UniqueFd* own = own_file(name);
    const char* base = name_of(name);
    struct stat held {};
    struct stat named {};
    return own != nullptr && *own && base != nullptr && ::fstat(own->get(), &held) == 0 &&
           ::fstatat(dir_fd.get(), base, &named, AT_SYMLINK_NOFOLLOW) == 0 && Identity::of(held).is(named);
  }

  // The name below the directory that `path` gives, or nullptr when it lies
  // elsewhere.
  const char* name_of(const char* path) const {
    if (path == nullptr || std::strncmp(path, dir.c_str(), dir.size()) != 0) return nullptr;
    const char* name = path + dir.size();
    return *name == '\0' || std::strchr(name, '/') != nullptr ? nullptr : name;
  }
  bool is_directory(const char* path) const {
    const std::string_view text(path);
    return text.size() + 1 == dir.size() && dir.starts_with(text);
  }
};

// The place the redirected system calls of this thread act in: set while a
// method of the layer runs for a file of a known place, null otherwise.
thread_local const Place* t_place = nullptr;
// The status of the last file a redirected open kept, for the database's
// identity.
thread_local struct stat t_opened {};
thread_local bool t_opened_known = false;

class InPlace {
 public:
  explicit InPlace(const Place* place) : saved_(t_place) { t_place = place; }
  ~InPlace() { t_place = saved_; }
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;

 private:
  const Place* saved_;
};

// ---- the unix layer's system calls, redirected ----------------------------

using OpenCall = int (*)(const char*, int, int);
using UnlinkCall = int (*)(const char*);
using AccessCall = int (*)(const char*, int);
using StatCall = int (*)(const char*, struct stat*);

OpenCall g_open = nullptr;
UnlinkCall g_unlink = nullptr;
AccessCall g_access = nullptr;
StatCall g_stat = nullptr;

int open_in_place(const char* path, int flags, int mode) {
  const Place* place = t_place;
  if (place == nullptr) return g_open(path, flags, mode);
  if (const char* name = place->name_of(path)) {
    const int fd = ::openat(place->dir_fd.get(), name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    t_opened = st;
    t_opened_known = true;
    return fd;
  }
  // The directory itself, opened to make a new name in it durable.
  if (place->is_directory(path)) return ::openat(place->dir_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return g_open(path, flags, mode);
}

int unlink_in_place(const char* path) {
  const Place* place = t_place;
  const char* name = place ? place->name_of(path) : nullptr;
  return name ? ::unlinkat(place->dir_fd.get(), name, 0) : g_unlink(path);
}

int access_in_place(const char* path, int mode) {
  const Place* place = t_place;
  const char* name = place ? place->name_of(path) : nullptr;
  return name ? ::faccessat(place->dir_fd.get(), name, mode, 0) : g_access(path, mode);
}

int stat_in_place(const char* path, struct stat* st) {
  const Place* place = t_place;
  const char* name = place ? place->name_of(path) : nullptr;
  return name ? ::fstatat(place->dir_fd.get(), name, st, 0) : g_stat(path, st);
}

struct Redirect {
  const char* call;
  sqlite3_syscall_ptr ours;
  sqlite3_syscall_ptr* original;
};

bool redirect_system_calls(sqlite3_vfs* unix_vfs) {
  if (unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr || unix_vfs->xGetSystemCall == nullptr) {
    return false;
  }
  const Redirect redirects[] = {
      {"open", reinterpret_cast<sqlite3_syscall_ptr>(open_in_place), reinterpret_cast<sqlite3_syscall_ptr*>(&g_open)},
      {"unlink", reinterpret_cast<sqlite3_syscall_ptr>(unlink_in_place),
       reinterpret_cast<sqlite3_syscall_ptr*>(&g_unlink)},
      {"access", reinterpret_cast<sqlite3_syscall_ptr>(access_in_place),
       reinterpret_cast<sqlite3_syscall_ptr*>(&g_access)},
      {"stat", reinterpret_cast<sqlite3_syscall_ptr>(stat_in_place), reinterpret_cast<sqlite3_syscall_ptr*>(&g_stat)},
  };
  for (const Redirect& r : redirects) {
    *r.original = unix_vfs->xGetSystemCall(unix_vfs, r.call);
    if (*r.original == nullptr) return false;
  }
  for (const Redirect& r : redirects) {
    if (unix_vfs->xSetSystemCall(unix_vfs, r.call, r.ours) != SQLITE_OK) {
      for (const Redirect& undo : redirects) unix_vfs->xSetSystemCall(unix_vfs, undo.call, *undo.original);
      return false;
    }
  }
  return true;
}

// ---- the places of the open databases -------------------------------------

std::mutex g_places_mutex;
std::vector<Place*> g_places;

// A fork while another thread holds the mutex would leave it locked for good
// in the child, whose every open would then hang: the fork waits for it.
// A child writes none of its parent's files: the journal locks its copies of
// the held descriptors would keep would outlive a parent killed mid-write,
// and hide the journal that must undo its write.
void hold_places_across_fork() {
  ::pthread_atfork([] { g_places_mutex.lock(); }, [] { g_places_mutex.unlock(); },
                   [] {
                     for (Place* place : g_places) {
                       place->own_journal.reset();
                       place->own_wal.reset();
                     }
                     g_places_mutex.unlock();
                   });
}

void add_place(Place* place) {
  const std::lock_guard lock(g_places_mutex);
  g_places.push_back(place);
}

void remove_place(Place* place) {
  const std::lock_guard lock(g_places_mutex);
  std::erase(g_places, place);
}

// The place of the database whose journal or WAL SQLite names `name`.
Place* place_beside(const char* name) {
  if (name == nullptr) return nullptr;
  const std::lock_guard lock(g_places_mutex);
  for (Place* place : g_places) {
    if (place->journal == name || place->wal == name) return place;
  }
  return nullptr;
}

// Opens the directory of the database SQLite names `path` (absolute, its
// links already refused), to hold it.
std::unique_ptr<Place> open_place(const char* path) {
  const std::string_view text(path);
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == text.size()) {
    errno = EINVAL;
    return nullptr;
  }
  auto place = std::make_unique<Place>();
  place->dir = std::string(text.substr(0, slash + 1));
  place->dir_path = slash == 0 ? "/" : std::string(text.substr(0, slash));
  place->db_name = std::string(text.substr(slash + 1));
  place->dir_fd =
      core::UniqueFd(::open(place->dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!place->dir_fd || ::fstat(place->dir_fd.get(), &st) != 0) return nullptr;
  place->directory = Identity::of(st);
  return place;
}

void close_place(Place* place) {
  remove_place(place);
  delete place;
}

// ---- files ----------------------------------------------------------------

// A file of the layer: the unix layer's file, which follows this header in
// the memory SQLite gives, and the place its calls act in.
struct File {
  sqlite3_file base;  // its methods: the layer's
  sqlite3_file* real;
  Place* place;  // null for a temporary file
  Place* owned;  // the database's own place, closed with it
};

sqlite3_vfs* unix_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
File* as_file(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return as_file(file)->real; }

// The methods that may reach a file by name (closing one marked for
// deletion, syncing a journal's directory, the moved check, the WAL index's
// file) run in the file's place; the others only forward.
int file_close(sqlite3_file* file) {
  File* f = as_file(file);
  int rc = SQLITE_OK;
  {
    const InPlace in(f->place);
    rc = f->real->pMethods->xClose(f->real);
  }
  if (f->owned != nullptr) close_place(f->owned);
  f->owned = nullptr;
  f->place = nullptr;
  return rc;
}
int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return real_of(file)->pMethods->xRead(real_of(file), out, amount, offset);
}
int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return real_of(file)->pMethods->xWrite(real_of(file), data, amount, offset);
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}
int file_sync(sqlite3_file* file, int flags) {
  const InPlace in(as_file(file)->place);
  return real_of(file)->pMethods->xSync(real_of(file), flags);
}
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
int file_lock(sqlite3_file* file, int level) {
  // A write begins with the reserved lock, and waits while another writer's
  // journal lies at the name (a writer of the file that lay at the path
  // before this one): SQLite retries a busy reserved lock through the
  // connection's lock wait, as it does for a lock held on the database.
  if (const Place* place = as_file(file)->owned; place != nullptr && level == SQLITE_LOCK_RESERVED &&
                                                 !place->opened_here(place->journal) &&
                                                 journal_held_elsewhere(place->dir_fd.get(),
                                                                        place->name_of(place->journal))) {
    return SQLITE_BUSY;
  }
  return real_of(file)->pMethods->xLock(real_of(file), level);
}
int file_unlock(sqlite3_file* file, int level) {
  // A connection that lets go of its write lock is done with its journal:
  // removed, or, after an I/O error, left for the next reader to play back,
  // which the journal's lock, kept, would stop. Let go of first, while the
  // database's lock still tells every reader that a writer is there.
  if (Place* place = as_file(file)->owned; place != nullptr && level < SQLITE_LOCK_RESERVED) {
    place->own_journal.reset();
  }
  return real_of(file)->pMethods->xUnlock(real_of(file), level);
}
int file_check_reserved(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  // The unix layer looks for its database by name, which here would be in
  // the held directory, where an index renamed away whole is still found.
  if (op == SQLITE_FCNTL_HAS_MOVED && as_file(file)->owned != nullptr) {
    *static_cast<int*>(arg) = as_file(file)->owned->moved() ? 1 : 0;
    return SQLITE_OK;
  }
  const InPlace in(as_file(file)->place);
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int file_sector_size(sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); }
int file_device(sqlite3_file* file) { return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file)); }
int file_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  const InPlace in(as_file(file)->place);
  return real_of(file)->pMethods->xShmMap(real_of(file), page, page_size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }
int file_shm_unmap(sqlite3_file* file, int delete_flag) {
  const InPlace in(as_file(file)->place);
  return real_of(file)->pMethods->xShmUnmap(real_of(file), delete_flag);
}
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real_of(file)->pMethods->xFetch(real_of(file), offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* p) {
  return real_of(file)->pMethods->xUnfetch(real_of(file), offset, p);
}

constexpr sqlite3_io_methods kFileMethods = {
    3,          file_close,       file_read,     file_write,       file_truncate,    file_sync,
    file_size,  file_lock,        file_unlock,   file_check_reserved, file_control,  file_sector_size,
    file_device, file_shm_map,    file_shm_lock, file_shm_barrier, file_shm_unmap,   file_fetch,
    file_unfetch,
};

// ---- the layer's methods --------------------------------------------------

// Holds the file the unix layer has just opened for writing at `name` beside
// the database (`opened`), through an open file description of the layer's
// own: a duplicate of the unix layer's descriptor would share its lock with
// every copy of that descriptor a fork makes. A journal is locked, and a
// journal another connection holds locked is another writer's: refused as
// busy, its content left alone.
int hold(const Place& place, const char* name, bool journal, const struct stat& opened, core::UniqueFd& own) {
  const char* base = place.name_of(name);
  if (base == nullptr) return SQLITE_CANTOPEN;
  core::UniqueFd fd(::openat(place.dir_fd.get(), base, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Another file at the name already: the open itself is not to be trusted.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !Identity::of(opened).is(st)) return SQLITE_CANTOPEN;
  if (journal && lock_journal(fd.get()) == JournalLock::HeldElsewhere) return SQLITE_BUSY;
  own = std::move(fd);
  return SQLITE_OK;
}

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* out, int flags, int* out_flags) {
  sqlite3_vfs* unix_vfs = unix_of(vfs);
  File* file = as_file(out);
  file->base.pMethods = nullptr;  // nothing to close unless this succeeds
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->real->pMethods = nullptr;
  file->place = nullptr;
  file->owned = nullptr;

  std::unique_ptr<Place> own;
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    own = open_place(name);
    if (!own) return SQLITE_CANTOPEN;
    file->place = own.get();
  } else if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0) {
    file->place = place_beside(name);
    if (file->place != nullptr) {
      // A journal at the name of a database that is no longer this one's is
      // another index's: never opened, let alone written. A write that
      // finds so fails as SQLite's own check of the database fails it.
      if (file->place->moved()) return (flags & SQLITE_OPEN_CREATE) != 0 ? SQLITE_READONLY_DBMOVED : SQLITE_CANTOPEN;
      // Whatever file is held from before is no longer the one to remove,
      // and its lock would refuse this open.
      if (core::UniqueFd* held = file->place->own_file(name)) held->reset();
    }
  }

  int rc = SQLITE_OK;
  int opened_flags = 0;
  {
    const InPlace in(file->place);
    t_opened_known = false;
    rc = unix_vfs->xOpen(unix_vfs, name, file->real, flags, &opened_flags);
  }
  if (out_flags != nullptr) *out_flags = opened_flags;
  if (rc == SQLITE_OK && file->real->pMethods != nullptr && file->real->pMethods->iVersion < 3) {
    // The unix layer's files all carry the third version of the methods;
    // forwarding fewer would tell SQLite of features that are not there.
    file->real->pMethods->xClose(file->real);
    return SQLITE_CANTOPEN;
  }
  if (rc != SQLITE_OK) {
    if (file->real->pMethods != nullptr) file->real->pMethods->xClose(file->real);
    return rc;
  }
  // The identity of the file the open kept, not of whatever the name gives a
  // moment later; a descriptor the unix layer reused from an earlier open of
  // the same database was not opened here, so its name says.
  struct stat st = t_opened;
  if (own) {
    if (!t_opened_known && ::fstatat(own->dir_fd.get(), own->db_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      file->real->pMethods->xClose(file->real);
      return SQLITE_CANTOPEN;
    }
    own->database = Identity::of(st);
    own->journal = sqlite3_filename_journal(name);
    own->wal = sqlite3_filename_wal(name);
    file->owned = own.release();
    add_place(file->owned);
  } else if (core::UniqueFd* kept = file->place ? file->place->own_file(name) : nullptr;
             kept != nullptr && t_opened_known && (opened_flags & SQLITE_OPEN_READWRITE) != 0) {
    if (const int held = hold(*file->place, name, name == file->place->journal, st, *kept); held != SQLITE_OK) {
      file->real->pMethods->xClose(file->real);
      return held;
    }
  }
  file->base.pMethods = &kFileMethods;
  return SQLITE_OK;
}

void (*g_before_delete)(const char*) = nullptr;

int delete_file(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  sqlite3_vfs* unix_vfs = unix_of(vfs);
  Place* place = place_beside(name);
  if (place != nullptr && g_before_delete != nullptr) g_before_delete(name);
  core::UniqueFd* own = place ? place->own_file(name) : nullptr;
  // Once the database has moved, the name may give another index's file:
  // whoever's it is keeps it. The journal this connection wrote is still its
  // own to remove, or the next open of the file at the path would replay it.
  if (place != nullptr && place->moved() && !place->opened_here(name)) {
    if (own != nullptr) own->reset();
    return SQLITE_OK;
  }
  const InPlace in(place);
  const int rc = unix_vfs->xDelete(unix_vfs, name, sync_dir);
  // Gone from its name: its lock has nothing left to guard.
  if (own != nullptr) own->reset();
  return rc;
}

int access_file(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* unix_vfs = unix_of(vfs);
  const Place* place = place_beside(name);
  // Another index's journal is no hot journal of this database's.
  if (place != nullptr && place->moved()) {
    *out = 0;
    return SQLITE_OK;
  }
  // Nor is a journal another connection writes: its writer, alive, removes
  // it, and may be the writer of another file that lay at this path. (The
  // journal's writer of this same database holds its reserved lock too.)
  if (place != nullptr && name == place->journal && flags == SQLITE_ACCESS_EXISTS && !place->opened_here(name) &&
      journal_held_elsewhere(place->dir_fd.get(), place->name_of(name))) {
    *out = 0;
    return SQLITE_OK;
  }
  const InPlace in(place);
  return unix_vfs->xAccess(unix_vfs, name, flags, out);
}

sqlite3_vfs* make_vfs() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  if (unix_vfs == nullptr || !redirect_system_calls(unix_vfs)) return nullptr;
  hold_places_across_fork();
  static sqlite3_vfs vfs = *unix_vfs;
  vfs.pNext = nullptr;
  vfs.zName = kVfsName;
  vfs.pAppData = unix_vfs;
  vfs.szOsFile = static_cast<int>(sizeof(File)) + unix_vfs->szOsFile;
  vfs.xOpen = open_file;
  vfs.xDelete = delete_file;
  vfs.xAccess = access_file;
  if (sqlite3_vfs_register(&vfs, /*makeDflt=*/0) != SQLITE_OK) return nullptr;
  return &vfs;
}

}  // namespace

const char* pinned_directory_vfs() {
  // Registered once, on first use, from whichever thread opens first.
  static sqlite3_vfs* const vfs = make_vfs();
  return vfs ? kVfsName : nullptr;
}

void set_before_delete_hook(void (*hook)(const char* name)) { g_before_delete = hook; }

}  // namespace kolma::atlas::sqlite
