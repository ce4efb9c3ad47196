#include "atlas/scanner/file_bytes.hpp"

#include "core/file_read.hpp"

namespace kolma::atlas {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = core::read_file(path, {.max_bytes = kMaxConsultedFileSize});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace kolma::atlas
