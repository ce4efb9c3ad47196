// Whether the project walk would meet a given path below its root as one of
// its Python files, judged the way the walk judges each entry on its way
// down, but without listing anything: each directory of the path is looked
// up by its name in the one above it (held open), never through a link, and
// the first name the walk would not take ends the judgement. So judging a
// path costs a few calls per component whatever the tree holds, and a path
// a repository planted cannot lead through a link the walk would not follow.
//
// A directory of the path is taken when the walk would enter it: a real
// directory (a link to one is never entered), not hidden, not one of the
// filter's built-in names, not ignored by the ignore files in force there,
// within kMaxWalkDepth, and one whose own ignore files can be read. The
// file itself is taken when the walk would consider it: a `.py` name,
// neither hidden nor ignored by those files, valid UTF-8, and not left out
// by the engine's `IgnoreFilter`. That a regular file lies there, where a
// file that is a link leads, its size and the security filter are the
// caller's to judge, as they are the walk's callers' (see walker.hpp).
//
// Paths judged one after another share the directories they have in common,
// so a list in walk order costs about what the walk of those directories
// would; and where the walk has just built a directory's ignore chain in the
// same call, that chain is taken rather than its files read again. Every step
// is charged to the caller's limits as the walk's are (see walk_limits.hpp),
// so neither Ctrl-C nor a deadline waits for one path's judgement to end.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/scanner/ignore_stack.hpp"
#include "atlas/scanner/walk_limits.hpp"
#include "atlas/scanner/walked_chains.hpp"
#include "atlas/scanner/walker.hpp"
#include "core/project_files.hpp"
#include "core/unique_fd.hpp"

namespace kolma::atlas {

class WalkReach {
 public:
  // Judges paths below `walker`'s root as the project walk
  // (FileWalker::for_project: no link followed, no hidden entry) would meet
  // them, `walker` giving its root, filter and file size limit, reading
  // the ignore files inside the project through `files` (the project's file
  // gate), charging its work to `limits`, and starting from the chains a
  // walk of this call kept in `chains` (when given); all must outlive this.
  // Nothing is opened before the first path is judged.
  WalkReach(const FileWalker& walker, const core::ProjectFiles& files, WalkLimits& limits,
            const WalkedChains* chains = nullptr);

  // Whether the walk would come to `relative` (root-relative, written
  // plainly: see core::is_plain_relative) and consider it as a Python file:
  // every directory on its way is one it enters, and the name is a `.py`
  // one. A root the walk would not walk (its ignore files unknown, or it
  // cannot be opened) reaches nothing. Fails where the walk fails: when
  // the process runs out of descriptors (naming the limit as the walk
  // does), and on Ctrl-C. False once the limits' deadline has passed, which
  // the caller must not take for a judgement: it asks the limits.
  Result<bool> reaches(std::string_view relative);

  // Whether the walk would take the file `relative` names, once reaches()
  // said it comes to it (and before any other path is judged): neither
  // hidden nor ignored by the files in force there or the engine's filter.
  // Apart from reaches() so that a caller may ask it only of a file that
  // opens: most listed files stay unreadable, and their names then cost
  // nothing to judge. False once the limits are spent.
  bool takes(std::string_view relative) const;

  // The file `relative` names, once reaches() said it comes to it, opened
  // in the directory held for it (see ProjectFiles::open_in): a directory
  // of its path swapped for a link since it was judged is never passed
  // through. Its name as judged by the caller's permit.
  std::expected<core::OpenedFile, core::FileRefusal> open(std::string_view relative) const;

 private:
  // A directory on the way down, held open, with the ignore files in force there.
  struct Level {
    core::UniqueFd dir;
    std::shared_ptr<const IgnoreStack> ignores;
    std::string name;  // its name in the level above; empty for the root
  };

  Result<bool> start();
  // Sets path_ to the entry `name` of the innermost level.
  void point_at(std::string_view name);
  Result<bool> enter(std::string_view name);
  bool taken(std::string_view name, bool is_dir) const;
  // Why the way down ended at `dir`: the rules there unknown, or `error`
  // opening it. Only a process out of descriptors, an ignore file past one
  // of the walk's bounds and Ctrl-C are failures, as they are the walk's.
  Result<bool> ended(const std::string& dir, int error) const;
  Result<bool> ended(const std::string& dir, const UnknownIgnoreRules& unread) const;

  const FileWalker& walker_;
  const core::ProjectFiles& files_;
  WalkLimits& limits_;
  const WalkedChains* chains_;
  bool started_ = false;
  bool walkable_ = false;
  std::vector<Level> levels_;
  std::string path_;  // scratch: the root joined with the entry being judged
};

}  // namespace kolma::atlas
