// Why the ignore rules of a directory are unknown, so that nothing they
// govern can be judged: one of its ignore files is there but cannot be read
// (the `.git` marker or pointer of a work tree counts as one: it decides
// which exclude file applies), or the directory's own names cannot be looked
// up (it lists but cannot be searched, as `chmod 644` leaves it). Whoever
// reports what was left out names that file: it, not the directory, is what
// the reader has to mend.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kolma::atlas {

// The most memory the ignore rules in force in one directory of a walk may
// take (the rules of its own files, its ancestors' and the user's global
// excludes, and the root's `.kolmaignore` globs): one walk holds them all at
// once, and a repository sizes them. Each rule counts what it holds (see
// Gitignore::held_bytes), about its text and 140 bytes more.
inline constexpr std::uint64_t kMaxHeldRuleBytes = std::uint64_t{1} << 30;

struct UnknownIgnoreRules {
  // The file that could not be read; none when the fault is the directory's.
  std::optional<std::filesystem::path> file;
  int error = 0;
  // Not a fault of the tree at all: the walk's limits were spent while the
  // rules were read (see walk_limits.hpp). The walk ends (cut short, or
  // interrupted) rather than report anything as unreadable.
  bool cut_short = false;
  // Not a fault of the tree's either, but of its size: `file` is past one of
  // the walk's bounds. The walk fails, naming the file and the bound, rather
  // than judge the files below without its rules.
  enum class Bound {
    None,
    HeldRules,  // its rules would bring what the walk holds past kMaxHeldRuleBytes
    FileSize,   // it is larger than kMaxConsultedFileSize, and was not read
  };
  Bound past = Bound::None;

  static UnknownIgnoreRules stopped() { return {std::nullopt, ECANCELED, true}; }
  static UnknownIgnoreRules too_many_rules(std::filesystem::path file) {
    return {std::move(file), E2BIG, false, Bound::HeldRules};
  }
  static UnknownIgnoreRules too_large(std::filesystem::path file) {
    return {std::move(file), EFBIG, false, Bound::FileSize};
  }
  // `file`'s rules, unknown for the error reading them failed with
  // (read_file_bytes, Gitignore::load): past a bound, or the system's error.
  static UnknownIgnoreRules of_file(std::filesystem::path file, int error);

  bool past_bound() const { return past != Bound::None; }

  // "cannot read ignore file '<file>': Permission denied (os error 13)";
  // without a file, the system's error alone; past a bound, the file and
  // the bound.
  std::string reason() const;
};

}  // namespace kolma::atlas
