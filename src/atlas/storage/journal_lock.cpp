#include "atlas/storage/journal_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/unique_fd.hpp"

namespace kolma::atlas::sqlite {

namespace {

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the journal grows
  return lock;
}

}  // namespace

JournalLock lock_journal(int fd) {
  // A write lock: two writers opening the name at once cannot both take it.
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return JournalLock::Taken;
  return errno == EAGAIN || errno == EACCES ? JournalLock::HeldElsewhere : JournalLock::Unsupported;
}

bool journal_held_elsewhere(int dir_fd, const char* name) {
  if (name == nullptr) return false;
  const core::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct flock probe = whole_file(F_WRLCK);
  return ::fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace kolma::atlas::sqlite
