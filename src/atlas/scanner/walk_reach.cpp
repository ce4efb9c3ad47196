#include "atlas/scanner/walk_reach.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "atlas/scanner/path_parts.hpp"
#include "atlas/scanner/root_ignores.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {
namespace {

namespace fs = std::filesystem;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;

// The entry `name` of the directory open as `dir`, as it is itself (a link
// not followed); nothing when it is not there or cannot be looked up.
std::optional<struct stat> own_status(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

}  // namespace

WalkReach::WalkReach(const FileWalker& walker, const core::ProjectFiles& files, WalkLimits& limits,
                     const WalkedChains* chains)
    : walker_(walker), files_(files), limits_(limits), chains_(chains) {}

Result<bool> WalkReach::ended(const std::string& dir, int error) const {
  return ended(dir, UnknownIgnoreRules{std::nullopt, error});
}

Result<bool> WalkReach::ended(const std::string& dir, const UnknownIgnoreRules& unread) const {
  if (const auto& interrupted = limits_.interrupted()) return fail(AtlasError(*interrupted));
  if (core::out_of_descriptors(unread.error)) return fail(out_of_descriptors_error(fs::path(dir), unread.error));
  if (unread.past_bound()) return fail(AtlasError::WalkDirectory{fs::path(dir), unread.reason()});
  return false;
}

Result<bool> WalkReach::start() {
  started_ = true;
  const fs::path& root = walker_.root();
  core::UniqueFd fd(::open(root.c_str(), kDirectoryFlags & ~O_NOFOLLOW));
  if (!fd) return ended(root.native(), errno);
  if (const auto& unread = walker_.filter().rules_error()) return ended(root.native(), *unread);
  std::shared_ptr<const IgnoreStack> kept = chains_ != nullptr ? chains_->find(root.native()) : nullptr;
  if (!kept) {
    auto chain = root_ignores(root, &files_, &limits_, walker_.filter().held_bytes());
    if (!chain) return ended(root.native(), chain.error());
    kept = std::move(*chain);
  }
  levels_.push_back({std::move(fd), std::move(kept), std::string()});
  return walkable_ = true;
}

void WalkReach::point_at(std::string_view name) {
  path_.assign(levels_.back().ignores->dir().native());
  if (!path_.empty() && path_.back() != '/') path_.push_back('/');
  path_.append(name);
}

// As the walk judges an entry of the innermost level once it knows whether
// it is a directory; `path_` holds the entry's path.
bool WalkReach::taken(std::string_view name, bool is_dir) const {
  return levels_.back().ignores->takes(path_, name, is_dir, /*include_hidden=*/false, &limits_);
}

Result<bool> WalkReach::enter(std::string_view name) {
  point_at(name);
  // The walk passes over a built-in directory name without entering it.
  if (walker_.filter().leaves_out_directory(name)) return false;
  const Level& parent = levels_.back();
  const std::string own(name);
  const auto st = own_status(parent.dir.get(), own);
  if (!st || !S_ISDIR(st->st_mode) || !taken(name, true)) return ended(path_, 0);
  // The walk's root is level 0; it enters no level past the bound.
  if (levels_.size() - 1 >= kMaxWalkDepth) return false;
  core::UniqueFd fd(::openat(parent.dir.get(), own.c_str(), kDirectoryFlags));
  if (!fd) return ended(path_, errno);
  std::shared_ptr<const IgnoreStack> kept = chains_ != nullptr ? chains_->find(path_) : nullptr;
  if (!kept) {
    auto ignores = IgnoreStack::for_child(parent.ignores, fs::path(path_), fd.get(), &files_, &limits_);
    if (!ignores) return ended(path_, ignores.error());
    kept = std::move(*ignores);
  }
  levels_.push_back({std::move(fd), std::move(kept), own});
  return true;
}

Result<bool> WalkReach::reaches(std::string_view relative) {
  if (!limits_.spend(kUnitsPerEntry)) return ended(std::string(), 0);
  if (!started_) {
    auto walkable = start();
    if (!walkable) return walkable;
  }
  if (!walkable_) return false;
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at <= relative.size();) {
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    names.push_back(relative.substr(at, slash - at));
    at = slash + 1;
  }
  const std::string_view file = names.back();
  names.pop_back();

  // Keep the levels this path shares with the one judged before it.
  std::size_t shared = 0;
  while (shared < names.size() && shared + 1 < levels_.size() && levels_[shared + 1].name == names[shared]) ++shared;
  levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(shared + 1), levels_.end());
  for (std::size_t i = shared; i < names.size(); ++i) {
    auto entered = enter(names[i]);
    if (!entered || !*entered) return entered;
  }

  point_at(file);
  return file_extension(file) == "py";
}

bool WalkReach::takes(std::string_view relative) const {
  const std::string_view file = relative.substr(relative.rfind('/') + 1);
  // Taken as a file: a directory or anything else but a regular file at the
  // name is refused by the caller's open, as the walk's read refuses it.
  return taken(file, false) && core::is_valid_utf8(relative) &&
         !walker_.filter().is_ignored(fs::path(path_), &limits_) && !limits_.stopped();
}

std::expected<core::OpenedFile, core::FileRefusal> WalkReach::open(std::string_view relative) const {
  return files_.open_in(levels_.back().dir.get(), walker_.root() / relative, core::NameJudged::Yes);
}

}  // namespace kolma::atlas
