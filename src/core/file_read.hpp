// Whole-file reads. Every reader of the system that needs a file's bytes in
// memory goes through here, so retries, sizing and error numbers agree.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

namespace kolma::core {

struct ReadOptions {
  // A larger file fails with EFBIG without being read, and so does a file
  // that grows past the limit while it is read.
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  // When false, a symbolic link as the last path component fails with ELOOP.
  bool follow_last_link = true;
  // When set, the file is read kReadPiece bytes at a time and each piece's
  // size is told as it comes; false stops the read there, and it fails with
  // ECANCELED. For a reader that must stop soon when asked (a budget,
  // Ctrl-C): a hundred megabytes take tenths of a second to read.
  std::function<bool(std::size_t bytes)> on_piece;
};

// About a tenth of a millisecond to read from the page cache, and under one
// from a disk.
inline constexpr std::size_t kReadPiece = 256 * 1024;

// The file's bytes, or the operating-system error number of the failing
// step. Only regular files are read: a directory fails with EISDIR, and
// anything else (a FIFO, a device, a socket) with EINVAL without being read,
// since a FIFO would block forever and a device such as /dev/zero never ends.
// A path holding a NUL names no file (EINVAL): the system would stop at the
// NUL and read another file than the one named.
std::expected<std::string, int> read_file(const std::filesystem::path& path, const ReadOptions& options = {});

// The same for `name` looked up in the directory open as `dir` (AT_FDCWD:
// the working directory; an absolute name ignores `dir`).
std::expected<std::string, int> read_file_at(int dir, const std::filesystem::path& name,
                                             const ReadOptions& options = {});

// The same for a file already open for reading, from where it stands; `fd`
// stays open.
std::expected<std::string, int> read_open_file(int fd, const ReadOptions& options = {});

// Whether a file of this kind and size may be read: 0, or the error number
// that refuses it (ELOOP for a link, EISDIR, EINVAL, EFBIG), as above.
int read_refusal(const struct stat& st, const ReadOptions& options);

}  // namespace kolma::core
