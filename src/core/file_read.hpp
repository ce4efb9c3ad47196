// Whole-file reads. Every reader of the system that needs a file's bytes in
// memory goes through here, so retries, sizing and error numbers agree.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kolma::core {

// The file's bytes, or the operating-system error number of the failing
// step (a directory fails at the read with EISDIR).
std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace kolma::core
