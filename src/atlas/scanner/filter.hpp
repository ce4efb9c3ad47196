// The engine's own ignore rules, applied to every Python file the walk finds:
// built-in directory names plus the globs of `<root>/.kolmaignore` and of
// `atlas.ignore_patterns`.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/scanner/glob.hpp"
#include "atlas/scanner/path_parts.hpp"
#include "atlas/scanner/unknown_ignore_rules.hpp"
#include "atlas/scanner/walk_limits.hpp"
#include "core/block_vector.hpp"
#include "core/project_files.hpp"

namespace kolma::atlas {

// Directory names no project walk enters into: every path through one is
// left out, so the walk passes over the directory as a whole rather than
// judge the tens of thousands of files a virtual environment or
// node_modules holds one by one. An entry holding `*` is a glob; the others
// are compared exactly.
inline constexpr std::array<std::string_view, 26> kDefaultIgnoredDirs = {
    "venv",  ".venv", "env",          ".env",  "virtualenv",    ".virtualenv", "__pycache__",
    "*.egg-info", "dist", "build",    "eggs",  ".eggs",         ".git",        ".hg",
    ".svn",  ".idea", ".vscode",      "node_modules", ".tox",   ".nox",        ".pytest_cache",
    ".mypy_cache", ".ruff_cache", ".kolma", "kolma-[0-9]*", "site-packages"};

class IgnoreFilter {
 public:
  // A missing or non-UTF-8 `.kolmaignore` adds no pattern, and a pattern
  // that does not compile is dropped silently. `.kolmaignore` is read
  // through `project` when given (see read_file_bytes); one that is there
  // but cannot be read leaves its error in `rules_error`, and so do one too
  // large to read (UnknownIgnoreRules::too_large) and one whose reading the
  // limits of the walk running on this thread (or Ctrl-C) cut short
  // (UnknownIgnoreRules::stopped(): the walk ends rather than report it).
  IgnoreFilter(const std::filesystem::path& project_root, const std::vector<std::string>& ignore_patterns,
               const core::ProjectFiles* project = nullptr);

  // The `.kolmaignore` that is there but could not be read, if so. Its
  // patterns are then unknown, so no file may pass this filter as though it
  // had none: the walk takes it up (see walker.hpp).
  const std::optional<UnknownIgnoreRules>& rules_error() const { return rules_error_; }

  // True when the path is to be left out of the walk:
  // - a component below the project root, or the file name, is a built-in
  //   directory name (the root's own ancestors never count, so a project at
  //   /srv/build/app is still walked); for a path outside the root every
  //   component counts;
  // - or a pattern matches the path text below the project root, from the
  //   `/` after the root (the whole text for a path outside it), or the file
  //   name; never the directories above the root.
  // Each pattern tried is charged to `limits` when given; once they are
  // spent the answer is true, which the caller must not trust.
  bool is_ignored(const std::filesystem::path& path, WalkLimits* limits = nullptr) const;

  // Whether a directory of this name below the root holds nothing the
  // filter lets through: it is a built-in name, so the walk need not enter
  // it.
  bool leaves_out_directory(std::string_view name) const { return is_default_dir(name); }

  std::size_t custom_pattern_count() const { return patterns_.size(); }
  // The memory the patterns hold, their room included; past
  // kMaxHeldRuleBytes the `.kolmaignore` patterns are unknown (rules_error).
  std::uint64_t held_bytes() const { return patterns_.capacity_bytes() + pattern_heap_bytes_; }

 private:
  bool is_default_dir(std::string_view component) const;

  PathParts root_;
  std::filesystem::path kolmaignore_;
  std::optional<UnknownIgnoreRules> rules_error_;
  // `.kolmaignore` can hold millions of patterns: kept in blocks, so that
  // growing never copies them (see BlockVector).
  core::BlockVector<Glob> patterns_;
  std::uint64_t pattern_heap_bytes_ = 0;  // what the globs hold beyond themselves
  // The built-in names that are globs, compiled once.
  std::vector<Glob> default_dir_globs_;
};

}  // namespace kolma::atlas
