// The files of a project as the engine may read them.
//
// A cloned repository can plant links anywhere: a `.py` name leading to the
// user's own `.env`, a settings file leading into `secrets/`, a directory
// leading out of the project. So every file is judged by where it actually
// lies, and the file judged is the file read. A path is resolved one
// component at a time, each looked up in the directory before it (held
// open), with links read and followed here rather than by the kernel; the
// place judged is therefore exactly how the file was reached. It is then
// opened by its name in that directory, without following a link, and
// checked to be the very file judged. The directories of the way stay held
// until `..` leaves them, so a directory moved elsewhere or swapped for a
// link meanwhile changes nothing, and nothing here needs /proc.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_read.hpp"
#include "core/unique_fd.hpp"

namespace kolma::core {

// Whether the engine may read the file at this path (absolute, free of links
// and `..`): the security filter, asked by whoever holds it.
using ReadPermit = std::function<bool(const std::filesystem::path& real_path)>;

// Why a file of the project may not be used.
struct FileRefusal {
  enum class Kind {
    System,   // the operating system's error `error`: missing, a loop of links, ...
    Outside,  // it lies outside the project
    Denied,   // the permit refuses where it lies
  };
  Kind kind = Kind::System;
  int error = 0;

  static FileRefusal system(int e) { return {Kind::System, e}; }
  bool operator==(const FileRefusal&) const = default;

  // "No such file or directory (os error 2)", "the path leads outside the
  // project through a symbolic link" or "the path leads to a file denied by
  // the security configuration". None of them quotes the file.
  std::string text() const;
};

// Whether `path` is `root` or lies below it, comparing whole components as
// written: both should be free of links and `..`.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether a relative path is written plainly ("pkg/mod.py"): not empty, and
// no empty, `.` or `..` component.
bool is_plain_relative(std::string_view path);

// Where a path of the project leads.
struct FileLocation {
  std::filesystem::path real_path;  // absolute, free of links and `..`
  struct stat status {};            // of what lies there
};

// A file of the project open for reading, judged.
struct OpenedFile {
  UniqueFd fd;
  FileLocation location;
};

// The kernel's own limit on links met while resolving one path: a path past
// it is refused with ELOOP.
inline constexpr int kMaxResolvedLinks = 40;

// The components one resolution may walk in all, the path's own and those of
// every link it follows; a path past it is refused with ELOOP too. Counting
// links alone is not enough: 40 links of PATH_MAX bytes each name some 80,000
// components, a step the kernel takes in its cache and we take with a system
// call, so a path the kernel refuses in a millisecond or two would cost us
// tens. This is as many components as one path of PATH_MAX bytes can name
// ("a/a/..."): a path past it is refused as a loop is, at about what the
// kernel's own open of it costs, and a real one (a few links of a few
// components each) is far below it.
inline constexpr std::size_t kMaxResolvedComponents = PATH_MAX / 2;

// Whether the caller has already judged the path as named by the same
// permit (`read_span` does; a project walk's callers ask the `_listed`
// calls below, which take it as judged).
enum class NameJudged { No, Yes };

// The gate every read of a project's files passes: the project root and the
// permit of the security filter in force. It holds the root open, so paths
// below it are resolved from there.
class ProjectFiles {
 public:
  // `root` must be canonical (absolute, free of links). An empty permit lets
  // everything inside the root be read.
  ProjectFiles(std::filesystem::path root, ReadPermit permits);

  // Where `path` (absolute, or relative to the root) leads, every link on
  // the way followed, judged: Outside unless inside the root, Denied when the
  // permit refuses that place. A path that leads nowhere (a missing file, a
  // dangling link) is judged by where it would lie, so a link to a denied
  // file is refused as such even before that file exists; if that place
  // passes, the refusal is the system's ENOENT. The path as named is the
  // caller's to judge; with NameJudged::Yes, a path that leads nowhere but
  // where it is written is not judged again.
  std::expected<FileLocation, FileRefusal> locate(const std::filesystem::path& path,
                                                  NameJudged name_judged = NameJudged::No) const;

  // Judged as `locate` judges, then opened for reading. Only a regular file
  // is opened: a directory is refused with EISDIR and anything else (a FIFO,
  // a device) with EINVAL, neither of them opened.
  std::expected<OpenedFile, FileRefusal> open(const std::filesystem::path& path,
                                              NameJudged name_judged = NameJudged::No) const;

  // `open`, then its bytes, refused and limited as `read_file` refuses and
  // limits them.
  std::expected<std::string, FileRefusal> read(const std::filesystem::path& path, const ReadOptions& options,
                                               NameJudged name_judged = NameJudged::No) const;

  // `open` of the file at `path` (absolute, below the root) by its last
  // component, looked up in the directory the caller holds open as `dir_fd`,
  // which lies at `path`'s parent. That directory is not looked up again by
  // its path, so the file opened is the one in that very directory even if
  // a directory of its path has since been moved or swapped for a link. A
  // link as the file's name is followed and judged as `open` judges it (a
  // `..` in its target that climbs above the held directory is looked up by
  // name from "/").
  std::expected<OpenedFile, FileRefusal> open_in(int dir_fd, const std::filesystem::path& path,
                                                 NameJudged name_judged = NameJudged::No) const;
  // The same judgement without the open, and with it the bytes.
  std::expected<FileLocation, FileRefusal> locate_in(int dir_fd, const std::filesystem::path& path,
                                                     NameJudged name_judged = NameJudged::No) const;
  std::expected<std::string, FileRefusal> read_in(int dir_fd, const std::filesystem::path& path,
                                                  const ReadOptions& options,
                                                  NameJudged name_judged = NameJudged::No) const;

  // For a file a project walk listed, its name judged by the walk: the walk
  // entered each directory on its way by name in the one above without
  // following a link, and so does the reach from the root here. A directory
  // that has become a link since it was listed is never passed through: the
  // file is refused with ELOOP, as the system refuses such an open, rather
  // than read from wherever that link leads. The file's own name, when a
  // link, is followed and judged as `locate` and `open` judge it. A path a
  // walk never lists (outside the root, the root itself, or not written
  // plainly: an empty, `.` or `..` component) is refused with EINVAL.
  std::expected<FileLocation, FileRefusal> locate_listed(const std::filesystem::path& path) const;
  std::expected<OpenedFile, FileRefusal> open_listed(const std::filesystem::path& path) const;
  std::expected<std::string, FileRefusal> read_listed(const std::filesystem::path& path,
                                                      const ReadOptions& options) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  class Resolution;
  // Whether the directories a path names may be links followed, or must be
  // the real directories a walk listed.
  enum class Directories { Followed, Listed };
  std::expected<FileLocation, FileRefusal> judged(Resolution& resolution, const std::filesystem::path& full,
                                                  NameJudged name_judged) const;
  std::expected<FileLocation, FileRefusal> judged(const Resolution& resolution,
                                                  std::expected<FileLocation, FileRefusal> location,
                                                  const std::filesystem::path& missing, NameJudged name_judged) const;
  std::expected<FileLocation, FileRefusal> locate(const std::filesystem::path& path, NameJudged name_judged,
                                                  Directories directories) const;
  std::expected<FileLocation, FileRefusal> judged_in(Resolution& resolution, int dir_fd,
                                                     const std::filesystem::path& path, NameJudged name_judged) const;
  std::expected<OpenedFile, FileRefusal> open(const std::filesystem::path& path, NameJudged name_judged,
                                              Directories directories) const;
  std::optional<std::expected<OpenedFile, FileRefusal>> open_without_links(std::string_view relative,
                                                                           NameJudged name_judged) const;
  bool permitted(const std::filesystem::path& real_path) const { return !permits_ || permits_(real_path); }
  bool listable(const std::filesystem::path& full) const;

  std::filesystem::path root_;
  ReadPermit permits_;
  UniqueFd root_fd_;
  int root_error_ = 0;  // why the root could not be held open
};

}  // namespace kolma::core
