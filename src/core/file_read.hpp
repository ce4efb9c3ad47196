// Whole-file reads. Every reader of the system that needs a file's bytes in
// memory goes through here, so retries, sizing and error numbers agree.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kolma::core {

// The file's bytes, or the operating-system error number of the failing
// step. Only regular files are read: a directory fails with EISDIR, and
// anything else (a FIFO, a device, a socket) with EINVAL without being read,
// since a FIFO would block forever and a device such as /dev/zero never ends.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace kolma::core
