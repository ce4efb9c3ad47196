// Whole-file reads for the small text files the walk consults (ignore files,
// git configuration).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kolma::atlas {

// The file's bytes; nothing when it cannot be opened or read (a directory
// included).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace kolma::atlas
