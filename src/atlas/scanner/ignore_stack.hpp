// The ignore files in force in one directory of a walk: its own files plus
// its parent's chain, up through the walk root's ancestors. Decides, for an
// entry of that directory, whether the ignore files ignore it, re-include it
// or say nothing, combining the files the way ripgrep does:
//   .kolmaignore > .ignore > .gitignore > .git/info/exclude > global excludes
// For each kind the deepest directory with a matching rule speaks for it; the
// first kind in that order that speaks decides. The git-related kinds count
// only inside a work tree (a directory holding `.git` or `.jj`, here or
// above), and `.gitignore` files above the innermost work tree's top are not
// consulted.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "atlas/scanner/gitignore.hpp"

namespace kolma::atlas {

class IgnoreStack;

// A chain, or the system's error for an ignore file (or the `.git` marker or
// pointer that decides which apply) that is there but could not be read: the
// rules of that directory are unknown, so nothing below it can be judged.
using IgnoreChain = std::expected<std::shared_ptr<const IgnoreStack>, int>;

class IgnoreStack {
 public:
  // The chain of the walk root: the root's files and every ancestor's.
  // `global` holds the user's global excludes (possibly empty). Ignore files
  // inside the project are read through `project` (see read_file_bytes),
  // which must outlive the chain.
  static IgnoreChain for_root(const std::filesystem::path& root, std::shared_ptr<const Gitignore> global,
                              const core::ProjectFiles* project = nullptr);
  // The chain of a directory met inside `parent`'s directory, held open by
  // the walk as `dir_fd`: its files are read from that very directory.
  static IgnoreChain for_child(std::shared_ptr<const IgnoreStack> parent, const std::filesystem::path& dir,
                               int dir_fd);

  // The verdict for an entry directly inside this directory; `entry_path` is
  // this directory's path joined with the entry's name, as raw bytes
  // (invalid UTF-8 read as U+FFFD).
  IgnoreMatch matched(std::string_view entry_path, bool is_dir) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  // `dir_fd`: the directory held open, or AT_FDCWD to name files by path.
  static IgnoreChain load(const std::filesystem::path& dir, int dir_fd, std::shared_ptr<const IgnoreStack> parent,
                          std::shared_ptr<const Gitignore> global, const core::ProjectFiles* project);

  std::filesystem::path dir_;
  // Bytes of this directory's path with its `/`. Cutting the entry's bytes
  // there gives what cutting its decoded text at the same characters would:
  // the cut follows a `/`, and no invalid sequence swallows a `/`.
  std::size_t prefix_length_ = 0;
  Gitignore custom_;   // .kolmaignore
  Gitignore ignore_;   // .ignore
  Gitignore git_;      // .gitignore
  Gitignore exclude_;  // .git/info/exclude of a work tree's top
  bool has_git_ = false;
  bool any_git_ = false;
  // No rule anywhere in the chain can speak, so no entry needs matching;
  // the common case of a project without ignore files.
  bool silent_ = false;
  std::shared_ptr<const Gitignore> global_;
  std::shared_ptr<const IgnoreStack> parent_;
  const core::ProjectFiles* project_ = nullptr;
};

}  // namespace kolma::atlas
