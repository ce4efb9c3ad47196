#include "atlas/scanner/file_bytes.hpp"

#include <cerrno>

#include "core/file_read.hpp"

namespace kolma::atlas {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, const core::ProjectFiles* project) {
  return read_file_bytes(FilePlace::at(path), project);
}

std::optional<std::string> read_file_bytes(const FilePlace& place, const core::ProjectFiles* project) {
  const core::ReadOptions options{.max_bytes = kMaxConsultedFileSize};
  const bool in_project = project != nullptr && core::lies_within(place.path, project->root());
  auto bytes =
      core::read_file_at(place.dir, place.name, {.max_bytes = options.max_bytes, .follow_last_link = !in_project});
  if (!bytes && in_project && bytes.error() == ELOOP) {
    // A link: read where the project lets it lead, or not at all.
    auto judged = project->read(place.path, options);
    if (!judged) return std::nullopt;
    return std::move(*judged);
  }
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace kolma::atlas
