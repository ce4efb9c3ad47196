// Whole-file reads for the small text files the walk consults (ignore files,
// git configuration).
#pragma once

#include <fcntl.h>

#include <cerrno>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/project_files.hpp"

namespace kolma::atlas {

class WalkLimits;

// Larger files are not read: a repository could otherwise hand the walk
// gigabytes of rules (or a sparse file that reads as endless zeros). Nor are
// they taken for files without rules: git reads an ignore file of any size,
// so the walk that meets one fails, naming it (UnknownIgnoreRules::too_large),
// rather than index what it excludes.
inline constexpr std::uint64_t kMaxConsultedFileSize = 100 * 1024 * 1024;

// What reading a consulted file came to: its bytes; nothing, for a file that
// is not there or is not one to consult; or the system's error for a file
// that is there but could not be read (EFBIG for one larger than
// kMaxConsultedFileSize). The last must not pass for the first two: rules
// that could not be read would let through what they exclude.
struct FileBytes {
  std::optional<std::string> bytes;
  int error = 0;  // set only when `bytes` is empty

  static FileBytes of(std::string bytes) { return {std::move(bytes), 0}; }
  static FileBytes none() { return {}; }
  static FileBytes unreadable(int error) { return {std::nullopt, error}; }
  // Not read: the walk's limits were spent (see walk_limits.hpp). A failure,
  // so that nothing takes it for a file without rules; the caller tells it
  // from a file that cannot be read by asking the limits.
  static FileBytes cut_short() { return {std::nullopt, ECANCELED}; }

  bool failed() const { return error != 0; }
};

// The file's bytes. Nothing when it is absent (or a path component is not a
// directory), a link that cannot be resolved, or not a regular file (a
// directory, a FIFO that would wait for a writer, a device such as /dev/zero
// that never ends); any other failure to open or read it is its error. One
// larger than kMaxConsultedFileSize fails with EFBIG, told from its size
// before a byte of it is read (or, grown while read, as it passes the limit).
//
// With `project` given, a file inside its root that is a symbolic link is
// read only where `project` lets it be read (inside the project, allowed by
// the security filter), else it counts as not there: an ignore file's lines
// decide what the walk skips and are counted in its debug lines, so a link to
// a secret would be an oracle on the secret's text. A file that is not a link
// is read without following one put in its place meanwhile.
//
// With `limits` given, the file is read a piece at a time and each piece is
// charged to them as it comes: spent before the read or during it, the read
// stops there and is cut short. A file near kMaxConsultedFileSize takes
// tenths of a second to read, more from a cold disk: several of the gate's
// budgets, and too long for Ctrl-C to wait. Parsing what it read is charged
// as it goes too.
FileBytes read_file_bytes(const std::filesystem::path& path, const core::ProjectFiles* project = nullptr,
                          WalkLimits* limits = nullptr);

// A consulted file named from a directory the walk holds open, so that the
// file read is the one in that very directory even if its path now leads
// elsewhere: `name` is looked up in `dir` (AT_FDCWD: the working directory;
// an absolute name ignores it), and `path` spells the same place in full for
// the project's judgement of a link.
struct FilePlace {
  int dir = AT_FDCWD;
  std::filesystem::path name;
  std::filesystem::path path;

  static FilePlace at(const std::filesystem::path& path) { return {AT_FDCWD, path, path}; }
};

FileBytes read_file_bytes(const FilePlace& place, const core::ProjectFiles* project = nullptr,
                          WalkLimits* limits = nullptr);

// Notes on `limits` that they ran out while `place` was being read (or its
// rules parsed), when they did: not spent before (`was_stopped`), and a file
// lies there. A walk whose limits run out at the name of a file that is not
// there did not spend them on it, and the staleness gate names the file it
// did spend them on.
void note_read_cut_short(WalkLimits* limits, bool was_stopped, const FilePlace& place);

}  // namespace kolma::atlas
