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
// over like any directory link. The walk's callers read a listed file the
// same way (core::ProjectFiles::open_listed): a directory swapped for a link
// after its files were listed is not read through either.
//
// A directory whose name is one of the filter's built-in names (a `venv`,
// `build` or `node_modules` inside the project) is passed over whole: every
// file below it would be left out, so the walk does not go in.
//
// Entries are visited depth first in the order the directory lists them; the
// walk is not sorted. It runs on the calling thread. Loops and ignore lines
// that are not rules drop what they affect. A directory is reported to the
// caller, and not walked, when it cannot be opened, when its entries cannot
// be examined (it lists but cannot be entered), when one of its ignore files
// is there but cannot be read (its rules unknown, it fails closed; the
// report names the file), or when it lies more than kMaxWalkDepth levels
// below the root; one whose listing breaks off is reported with what it
// listed before the error still walked. An ignore file above the root that
// cannot be read is not the project's to fail on: it is passed over as
// having no rules, with a WARN naming it (see ignore_stack.hpp).
// What is reported is the same on every walk of the same tree. Running out
// of descriptors fails the walk: where it would stop depends on what else
// the process holds open at that moment, so no answer built on it could be
// repeated. So does an ignore file past one of the walk's bounds, wherever
// it lies (too large to read, or rules past what a walk holds: see
// UnknownIgnoreRules). And Ctrl-C, which every walk heeds inside each of its
// steps (an ignore file read and parsed, a path matched against many rules;
// see walk_limits.hpp): the walk fails with AtlasError::Interrupted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/scanner/filter.hpp"
#include "atlas/scanner/walk_limits.hpp"
#include "atlas/scanner/walked_chains.hpp"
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
  // The directory the walk holds the file in, open only while the visitor
  // runs (-1 where it holds none): a reader there opens the file in the
  // very directory listed (core::ProjectFiles::open_in), not again by its
  // path.
  int dir_fd = -1;
};

enum class WalkStep { Continue, Stop };

// The walk holds one descriptor per directory level it is below, so it
// enters no deeper than this: a bound of its own, the same whatever the
// process's descriptor limit.
inline constexpr std::size_t kMaxWalkDepth = 128;

// Told of a directory the walk did not walk, or not to the end: its path (the
// root joined with its place below it) and why, as text ("Permission denied
// (os error 13)").
using UnreadableDirectory = std::function<void(const std::filesystem::path& dir, std::string_view reason)>;

// The walk's failure for want of descriptors at `dir` (AtlasError::WalkDirectory),
// naming the limit that bit; also that of whatever judges paths as the walk
// would.
AtlasError out_of_descriptors_error(const std::filesystem::path& dir, int error);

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

  // The paths of the walk's Python files, in walk order. Fails only when
  // the process runs out of descriptors (AtlasError::WalkDirectory), or on
  // Ctrl-C (AtlasError::Interrupted).
  Result<std::vector<std::filesystem::path>> collect_python_files() const;

  // Calls `visitor` for each file `collect_python_files` would list, in the
  // same order; `WalkStep::Stop` ends the walk. `limits`, when given, bound
  // the walk (without them it heeds Ctrl-C alone): a deadline that passes
  // ends it, even inside one entry, so a caller can bound its time however
  // the tree is made; the caller tells such a walk from a finished one by
  // `limits->out_of_time()`. `unreadable`, when given, hears of each
  // directory not walked (see above); `chains`, when given, keeps the ignore
  // chain of each directory the walk built. Fails as `collect_python_files`
  // does, after the files visited so far: a caller must not take them for
  // the project's.
  Status visit_python_files(const std::function<WalkStep(const WalkedFile&)>& visitor, WalkLimits* limits = nullptr,
                            const UnreadableDirectory& unreadable = {}, WalkedChains* chains = nullptr) const;

  const std::filesystem::path& root() const { return root_; }
  std::size_t max_file_size() const { return max_file_size_; }
  const IgnoreFilter& filter() const { return filter_; }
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
