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
//
// An ignore file that cannot be read fails the chain of its directory: its
// rules unknown, nothing below it can be judged. Above the walk root that
// would leave out every project below a file anyone may leave there (a
// `.ignore` in a shared /tmp, a work tree's `.gitignore` at mode 600), so
// there it is passed over as having no rules, as git passes over what it
// cannot access, and the caller is told. A file past one of the walk's
// bounds is no such accident of access: it fails the chain wherever it lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "atlas/scanner/gitignore.hpp"
#include "atlas/scanner/unknown_ignore_rules.hpp"
#include "atlas/scanner/walk_limits.hpp"

namespace kolma::atlas {

class IgnoreStack;

// A chain, or why the rules of its directory are unknown.
using IgnoreChain = std::expected<std::shared_ptr<const IgnoreStack>, UnknownIgnoreRules>;

// Told of an ignore file above the walk root that was passed over.
using PassedOver = std::function<void(const UnknownIgnoreRules&)>;

class IgnoreStack {
 public:
  // The chain of the walk root: the root's files and every ancestor's.
  // `global` holds the user's global excludes (possibly empty). Ignore files
  // inside the project are read through `project` (see read_file_bytes);
  // the chain keeps no hold on it, so another walk may build on the chain
  // with a gate of its own. An ancestor's file that cannot be read goes to
  // `passed_over`, unless the process is out of descriptors, which says
  // nothing of the file and fails the chain.
  //
  // The files read and parsed are charged to `limits` when given; spent,
  // they fail the chain with UnknownIgnoreRules::stopped(), never with a
  // file's error. The rules of the chain, with `held_before` bytes held
  // already (the global excludes, the engine's own filter), may hold at
  // most kMaxHeldRuleBytes: a file whose rules would not fit fails the
  // chain (UnknownIgnoreRules::too_many_rules), above the root too; so does
  // a file larger than kMaxConsultedFileSize (UnknownIgnoreRules::too_large).
  static IgnoreChain for_root(const std::filesystem::path& root, std::shared_ptr<const Gitignore> global,
                              const core::ProjectFiles* project, const PassedOver& passed_over,
                              WalkLimits* limits = nullptr, std::uint64_t held_before = 0);
  // The chain of a directory met inside `parent`'s directory, held open by
  // the walk as `dir_fd`: its files are read from that very directory,
  // those inside the project through `project`, and bounded, as for the
  // root.
  static IgnoreChain for_child(std::shared_ptr<const IgnoreStack> parent, const std::filesystem::path& dir,
                               int dir_fd, const core::ProjectFiles* project, WalkLimits* limits = nullptr);

  // The verdict for an entry directly inside this directory; `entry_path` is
  // this directory's path joined with the entry's name, as raw bytes
  // (invalid UTF-8 read as U+FFFD). Each rule tried is charged to `limits`
  // when given; once spent the answer is not to be trusted.
  IgnoreMatch matched(std::string_view entry_path, bool is_dir, WalkLimits* limits = nullptr) const;
  // Whether a walk takes that entry: not ignored, and not hidden (`name`
  // starting with '.') unless the walk shows hidden entries or a rule
  // whitelists it. False once `limits` are spent.
  bool takes(std::string_view entry_path, std::string_view name, bool is_dir, bool include_hidden,
             WalkLimits* limits = nullptr) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  // `dir_fd`: the directory held open, or AT_FDCWD to name files by path.
  // `passed_over`: where a file that cannot be read goes instead of failing
  // the chain, or null.
  // `held_before`: what the chain holds outside its files, for a chain
  // without a parent.
  static IgnoreChain load(const std::filesystem::path& dir, int dir_fd, std::shared_ptr<const IgnoreStack> parent,
                          std::shared_ptr<const Gitignore> global, const core::ProjectFiles* project,
                          const PassedOver* passed_over, WalkLimits* limits, std::uint64_t held_before);

  std::filesystem::path dir_;
  // Bytes of this directory's path with its `/`. Cutting the entry's bytes
  // there gives what cutting its decoded text at the same characters would:
  // the cut follows a `/`, and no invalid sequence swallows a `/`.
  std::size_t prefix_length_ = 0;
  Gitignore custom_;   // .kolmaignore
  Gitignore ignore_;   // .ignore
  Gitignore git_;      // .gitignore
  Gitignore exclude_;  // .git/info/exclude of a work tree's top
  std::filesystem::path exclude_file_;  // where it lies, from this directory
  bool has_git_ = false;
  bool any_git_ = false;
  // What the rules of this chain hold, this directory's and its ancestors'.
  std::uint64_t held_ = 0;
  // No rule anywhere in the chain can speak, so no entry needs matching;
  // the common case of a project without ignore files.
  bool silent_ = false;
  // This directory holds rules of its own: most directories of a walk, and
  // those above its root, hold none, and matching passes them by.
  bool has_rules_ = false;
  std::shared_ptr<const Gitignore> global_;
  std::shared_ptr<const IgnoreStack> parent_;
};

}  // namespace kolma::atlas
