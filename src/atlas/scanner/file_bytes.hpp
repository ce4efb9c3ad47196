// Whole-file reads for the small text files the walk consults (ignore files,
// git configuration).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kolma::atlas {

// Larger files are not read: git itself ignores an ignore file past this
// size, and a repository could otherwise hand the walk gigabytes of rules
// (or a sparse file that reads as endless zeros).
inline constexpr std::uint64_t kMaxConsultedFileSize = 100 * 1024 * 1024;

// The file's bytes; nothing when it cannot be opened or read, is not a
// regular file (a directory, a FIFO that would wait for a writer, a device
// such as /dev/zero that never ends), or is larger than kMaxConsultedFileSize.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace kolma::atlas
