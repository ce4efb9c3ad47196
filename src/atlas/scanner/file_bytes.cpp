#include "atlas/scanner/file_bytes.hpp"

#include <sys/stat.h>

#include "core/file_read.hpp"

namespace kolma::atlas {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, const core::ProjectFiles* project) {
  const core::ReadOptions options{.max_bytes = kMaxConsultedFileSize};
  if (project != nullptr && core::lies_within(path, project->root())) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      auto bytes = project->read(path, options);
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    }
    auto bytes = core::read_file(path, {.max_bytes = options.max_bytes, .follow_last_link = false});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  auto bytes = core::read_file(path, options);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace kolma::atlas
