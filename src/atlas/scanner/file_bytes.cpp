#include "atlas/scanner/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kolma::atlas {

namespace {

bool readable_kind(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxConsultedFileSize;
}

}  // namespace

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  // Judged before opening, since opening a FIFO for reading waits for a
  // writer; judged again on the descriptor in case the entry was swapped.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !readable_kind(st)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  if (::fstat(fd, &st) != 0 || !readable_kind(st)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[16384];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      // A file still growing past the limit is not read either.
      if (bytes.size() > kMaxConsultedFileSize) {
        failed = true;
        break;
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return bytes;
}

}  // namespace kolma::atlas
