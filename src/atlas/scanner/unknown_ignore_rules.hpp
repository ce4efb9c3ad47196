// Why the ignore rules of a directory are unknown, so that nothing they
// govern can be judged: one of its ignore files is there but cannot be read
// (the `.git` marker or pointer of a work tree counts as one: it decides
// which exclude file applies), or the directory's own names cannot be looked
// up (it lists but cannot be searched, as `chmod 644` leaves it). Whoever
// reports what was left out names that file: it, not the directory, is what
// the reader has to mend.
#pragma once

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

namespace kolma::atlas {

struct UnknownIgnoreRules {
  // The file that could not be read; none when the fault is the directory's.
  std::optional<std::filesystem::path> file;
  int error = 0;
  // Not a fault of the tree at all: the walk's limits were spent while the
  // rules were read (see walk_limits.hpp). The walk ends (cut short, or
  // interrupted) rather than report anything as unreadable.
  bool cut_short = false;

  static UnknownIgnoreRules stopped() { return {std::nullopt, ECANCELED, true}; }

  // "cannot read ignore file '<file>': Permission denied (os error 13)";
  // without a file, the system's error alone.
  std::string reason() const;
};

}  // namespace kolma::atlas
