// The project walk: every Python file below the project root that survives
// the ignore files, the hidden-entry rule, the engine's `IgnoreFilter` and the
// size limit. The scan, the span queries and the FastAPI analyses list files
// with `collect_python_files`; anything that must agree with them on which
// files count (the staleness probe) walks with `visit_python_files`, which
// applies the same rules in the same order and may stop early.
//
// Ignore files honoured, in each directory of the walk and in the root's
// ancestors:
//   .kolmaignore > .ignore > .gitignore > .git/info/exclude > global excludes
// (the first of these with a matching rule decides; within one kind the
// deepest directory's file wins). The git-related three apply only inside a
// work tree, marked by a directory holding `.git` or `.jj`, and `.gitignore`
// files above the innermost work tree's top are not consulted. A re-include
// (`!name`) in an ignore file also admits a hidden entry.
//
// Symbolic links are not followed (unless `follow_links`): a link to a
// directory is neither entered nor listed; a `.py` link to a file, or a
// dangling one, is listed with its target's size, but only where the walk's
// permit would let the target be read: inside the project root and allowed
// by the security filter (core/project_files.hpp). So a link cannot carry an
// outside file, or a file the filter hides (`env.py -> .env`, even before
// `.env` exists), into the index. A link that cannot be resolved (a loop) is
// left out. Ignore files that are links are judged the same way.
//
// Each directory is opened by its name in the directory above it, held open
// while the walk is below it, without following a link (unless it follows
// links): what is listed is always the real directory at the place its path
// names, even while another process moves directories or swaps one for a
// link. A name that has turned into a link since it was listed is passed
// over like any directory link.
//
// Entries are visited depth first in the order the directory lists them; the
// walk is not sorted. It runs on the calling thread and never fails: errors
// (broken ignore files, loops) drop what they affect, and a directory that
// cannot be opened or read is reported to the caller, with whatever it
// listed before the error still walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "atlas/scanner/filter.hpp"
#include "core/config.hpp"
#include "core/project_files.hpp"

namespace kolma::atlas {

struct WalkedFile {
  std::filesystem::path path;  // the root joined with the file's place below it
  // From the metadata read for the size limit, links followed; absent when it
  // could not be read (a dangling link).
  std::optional<std::uint64_t> size;
  // Modification time in whole seconds since the Unix epoch; absent when
  // unreadable or before the epoch.
  std::optional<std::uint64_t> modified_secs;
  // The same time to the nanosecond, as the file system keeps it (also
  // before the epoch); absent when unreadable.
  std::optional<timespec> modified_at;
};

enum class WalkStep { Continue, Stop };

// Told of a directory the walk could not open or read to the end: its path
// (the root joined with its place below it) and the system's error number.
using UnreadableDirectory = std::function<void(const std::filesystem::path& dir, int error)>;

class FileWalker {
 public:
  // `permits` judges where a link leads (empty: anywhere inside the root).
  FileWalker(std::filesystem::path root, IgnoreFilter filter, std::size_t max_file_size,
             std::size_t parallel_workers, bool follow_links, bool include_hidden, core::ReadPermit permits = {});

  // The walk every engine operation uses: the project root (canonical), its
  // filter from `atlas.ignore_patterns`, `atlas.max_file_size`, no link
  // following, no hidden entries, and links judged by the security filter's
  // `permits`.
  static FileWalker for_project(const std::filesystem::path& project_root, const core::AtlasConfig& atlas,
                                const core::ReadPermit& permits);

  // The paths of the walk's Python files, in walk order. Never fails.
  std::vector<std::filesystem::path> collect_python_files() const;

  // Calls `visitor` for each file `collect_python_files` would list, in the
  // same order; `WalkStep::Stop` ends the walk. `keep_going`, when given, is
  // asked before each directory entry is examined (directories included), so
  // a caller can bound the walk's time where files are sparse; false ends it.
  // `unreadable`, when given, hears of each directory that could not be read.
  void visit_python_files(const std::function<WalkStep(const WalkedFile&)>& visitor,
                          const std::function<bool()>& keep_going = {},
                          const UnreadableDirectory& unreadable = {}) const;

  const std::filesystem::path& root() const { return root_; }
  std::size_t max_file_size() const { return max_file_size_; }
  // Kept for the configuration's sake: the walk is sequential whatever it says.
  std::size_t parallel_workers() const { return parallel_workers_; }
  const core::ReadPermit& permits() const { return permits_; }

 private:
  std::filesystem::path root_;
  IgnoreFilter filter_;
  std::size_t max_file_size_;
  std::size_t parallel_workers_;
  bool follow_links_;
  bool include_hidden_;
  core::ReadPermit permits_;
};

}  // namespace kolma::atlas
