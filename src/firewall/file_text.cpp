#include "firewall/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atlas/error.hpp"
#include "core/utf8.hpp"

namespace kolma::firewall {

std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto os_error = [](int e) { return std::unexpected(atlas::IoError::from_errno(e).to_string()); };
  // A NUL would silently cut the path short and name a different file.
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string data;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return os_error(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::is_valid_utf8(data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return data;
}

}  // namespace kolma::firewall
