// A file system object held open for inspection only (O_PATH): a FIFO does
// not wait for a writer and a device sees no open. The descriptor keeps
// naming the same object whatever happens to the names that led to it, so
// what was opened can be judged first and read after, with no second walk
// of a path that a concurrent process may have changed in between.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/file_read.hpp"
#include "core/unique_fd.hpp"

namespace kolma::core {

class OpenedPath {
 public:
  // Follows symbolic links anywhere along `path`; fails with the error number.
  static std::expected<OpenedPath, int> open(const std::filesystem::path& path);

  // Where the opened object is, as the kernel names it: absolute and free of
  // links. An object unlinked since it was opened keeps the name it had.
  std::expected<std::filesystem::path, int> real_path() const;

  // Its bytes, refused and limited as `read_file` refuses and limits them.
  // The object itself is opened for reading, never a name.
  std::expected<std::string, int> read(const ReadOptions& options) const;

 private:
  explicit OpenedPath(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace kolma::core
