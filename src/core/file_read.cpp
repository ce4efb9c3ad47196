#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kolma::core {

namespace {

int not_regular_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

}  // namespace

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  // Judged before opening: opening some devices already has effects, and
  // opening a FIFO for reading waits for a writer.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(st.st_mode));
  // O_NONBLOCK: the entry may have been swapped for a FIFO since the check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISREG(st.st_mode) ? errno : not_regular_error(st.st_mode);
    ::close(fd);
    return std::unexpected(e);
  }
  std::string data;
  // Sized up front so the common case is one allocation and few reads.
  if (st.st_size > 0) data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.empty() ? 65536 : data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

}  // namespace kolma::core
