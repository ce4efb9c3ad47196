#include "atlas/scanner/file_bytes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "atlas/scanner/walk_limits.hpp"
#include "core/file_read.hpp"

namespace kolma::atlas {
namespace {

// Errors that say there is no file here to consult, as opposed to one that
// is there and could not be read.
bool names_no_consulted_file(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:   // a loop of links
    case EISDIR:
    case EINVAL:  // not a regular file
      return true;
    default:
      return false;
  }
}

FileBytes judged(std::expected<std::string, int> bytes) {
  if (bytes) return FileBytes::of(std::move(*bytes));
  if (names_no_consulted_file(bytes.error())) return FileBytes::none();
  return FileBytes::unreadable(bytes.error());
}

FileBytes read_whole(const FilePlace& place, const core::ProjectFiles* project,
                     std::function<bool(std::size_t)> on_piece) {
  const core::ReadOptions options{.max_bytes = kMaxConsultedFileSize, .on_piece = std::move(on_piece)};
  const bool in_project = project != nullptr && core::lies_within(place.path, project->root());
  core::ReadOptions direct = options;
  direct.follow_last_link = !in_project;
  auto bytes = core::read_file_at(place.dir, place.name, direct);
  if (!bytes && in_project && bytes.error() == ELOOP) {
    // A link: read where the project lets it lead, or not at all. Looked up
    // in the directory held for it where there is one, not again by its path.
    const bool held = place.dir != AT_FDCWD && place.name == place.name.filename();
    auto read = held ? project->read_in(place.dir, place.path, options) : project->read(place.path, options);
    if (read) return FileBytes::of(std::move(*read));
    if (read.error().kind != core::FileRefusal::Kind::System) return FileBytes::none();
    return judged(std::unexpected(read.error().error));
  }
  return judged(std::move(bytes));
}

}  // namespace

FileBytes read_file_bytes(const std::filesystem::path& path, const core::ProjectFiles* project, WalkLimits* limits) {
  return read_file_bytes(FilePlace::at(path), project, limits);
}

FileBytes read_file_bytes(const FilePlace& place, const core::ProjectFiles* project, WalkLimits* limits) {
  if (limits == nullptr) return read_whole(place, project, nullptr);
  if (!limits->spend(kUnitsPerEntry)) return FileBytes::cut_short();
  // Charged piece by piece as it comes, so that a large file stops the read
  // as soon as the limits are spent rather than once it is all in.
  FileBytes read = read_whole(place, project, [limits](std::size_t bytes) { return limits->spend(bytes); });
  if (limits->stopped()) return FileBytes::cut_short();
  return read;
}

void note_read_cut_short(WalkLimits* limits, bool was_stopped, const FilePlace& place) {
  if (limits == nullptr || was_stopped || !limits->stopped()) return;
  struct stat st {};
  if (::fstatat(place.dir, place.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
    limits->note_spent_in(place.path, WalkLimits::Step::Reading);
  }
}

}  // namespace kolma::atlas
