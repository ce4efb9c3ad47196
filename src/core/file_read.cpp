#include "core/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/unique_fd.hpp"

namespace kolma::core {
namespace {

// Room for the whole file is reserved, but filled only as its pieces come:
// a buffer of a large file's size filled up front costs about as much as
// reading into it, all before the first piece is told.
std::expected<std::string, int> read_in_pieces(int fd, const struct stat& st, const ReadOptions& options,
                                               std::uint64_t budget) {
  std::string data;
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), budget)));
  const auto piece = std::make_unique_for_overwrite<char[]>(kReadPiece);
  while (data.size() < budget) {
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, budget - data.size()));
    const ssize_t n = ::read(fd, piece.get(), room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    data.append(piece.get(), static_cast<std::size_t>(n));
    if (!options.on_piece(static_cast<std::size_t>(n))) return std::unexpected(ECANCELED);
  }
  if (data.size() > options.max_bytes) return std::unexpected(EFBIG);
  return data;
}

}  // namespace

int read_refusal(const struct stat& st, const ReadOptions& options) {
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) return EFBIG;
  return 0;
}

std::expected<std::string, int> read_file(const std::filesystem::path& path, const ReadOptions& options) {
  return read_file_at(AT_FDCWD, path, options);
}

std::expected<std::string, int> read_file_at(int dir, const std::filesystem::path& name, const ReadOptions& options) {
  const std::string& text = name.native();
  if (text.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  // Judged before opening: opening some devices already has effects, and
  // opening a FIFO for reading waits for a writer.
  struct stat st{};
  if (::fstatat(dir, text.c_str(), &st, options.follow_last_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  if (const int e = read_refusal(st, options)) return std::unexpected(e);
  // O_NONBLOCK: the entry may have been swapped for a FIFO since the check.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (options.follow_last_link ? 0 : O_NOFOLLOW);
  const UniqueFd fd(::openat(dir, text.c_str(), flags));
  if (!fd) return std::unexpected(errno);
  return read_open_file(fd.get(), options);
}

std::expected<std::string, int> read_open_file(int fd, const ReadOptions& options) {
  struct stat st{};
  if (const int e = ::fstat(fd, &st) != 0 ? errno : read_refusal(st, options)) return std::unexpected(e);
  // One byte past the limit is enough to tell a file that grew too large.
  const std::uint64_t budget =
      options.max_bytes == std::numeric_limits<std::uint64_t>::max() ? options.max_bytes : options.max_bytes + 1;
  if (options.on_piece) return read_in_pieces(fd, st, options, budget);
  std::string data;
  // Sized up front so the common case is one allocation and few reads.
  if (st.st_size > 0) data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (used >= budget) break;
      data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(data.empty() ? 65536 : data.size() * 2, budget)));
    }
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > options.max_bytes) return std::unexpected(EFBIG);
  data.resize(used);
  return data;
}

}  // namespace kolma::core
