#include "core/opened_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kolma::core {
namespace {

// The kernel's own link to what a descriptor holds: reading it gives the
// object's path, opening it opens the object, with no lookup by name.
std::string descriptor_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::expected<OpenedPath, int> OpenedPath::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return OpenedPath(std::move(fd));
}

std::expected<std::filesystem::path, int> OpenedPath::real_path() const {
  const std::string link = descriptor_link(fd_.get());
  std::string name(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), name.data(), name.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < name.size()) {
      name.resize(static_cast<std::size_t>(n));
      break;
    }
    name.resize(name.size() * 2);  // perhaps cut short: ask again with more room
  }
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(errno);
  constexpr std::string_view kUnlinked = " (deleted)";
  if (st.st_nlink == 0 && name.ends_with(kUnlinked)) name.resize(name.size() - kUnlinked.size());
  return std::filesystem::path(std::move(name));
}

std::expected<std::string, int> OpenedPath::read(const ReadOptions& options) const {
  // Judged before the object is opened for reading: opening some devices
  // already has effects, and opening a FIFO waits for a writer.
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(errno);
  if (const int e = read_refusal(st, options)) return std::unexpected(e);
  UniqueFd fd(::open(descriptor_link(fd_.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(errno);
  return read_open_file(fd.get(), options);
}

}  // namespace kolma::core
