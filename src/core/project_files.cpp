#include "core/project_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "core/os_error.hpp"

namespace kolma::core {
namespace {

namespace fs = std::filesystem;

// Flags of every open for reading: a FIFO must not wait for a writer, a
// terminal must not become the controlling one, and a link put in the
// file's place since it was judged is not followed.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

// The components of `text` in order; empty and `.` components say nothing
// and are left out.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::expected<std::string, int> link_target(int dir, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // perhaps cut short: ask again with more room
  }
}

UniqueFd open_directory(const char* path) { return UniqueFd(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// Drops the last component of a path text ("" stands for "/").
void pop_component(std::string& where) {
  const std::size_t slash = where.rfind('/');
  where.resize(slash == std::string::npos ? 0 : slash);
}

fs::path path_text(const std::string& where) { return fs::path(where.empty() ? std::string("/") : where); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether openat2 is known to be missing here (an old kernel, or a sandbox
// that filters it): then every path takes the walk one component at a time.
std::atomic<bool> no_openat2{false};

}  // namespace

// The walk of one path through directories held open. `where_` always spells
// where the directory `dir()` lies ("" for "/"): each name was looked up in
// the directory before it, so no link can stand between the two. Every
// directory entered stays held until `..` leaves it, and `..` returns to the
// one held before it rather than asking the system for the parent: a
// directory moved elsewhere meanwhile has another parent, which the text
// would not spell.
class ProjectFiles::Resolution {
 public:
  Resolution(const ProjectFiles& files, Directories directories) : files_(files), directories_(directories) {}

  // Resolves `full` (absolute). A path written below the root starts at its
  // descriptor, since the root's own components are known to be real
  // directories. When a component is missing, `missing` is where the path
  // would have led.
  std::expected<FileLocation, FileRefusal> run(const fs::path& full, fs::path& missing) {
    const std::string& root = files_.root_.native();
    if (lies_within(full, files_.root_)) {
      if (!files_.root_fd_) return std::unexpected(FileRefusal::system(files_.root_error_));
      push_pending(std::string_view(full.native()).substr(root.size()));
      where_ = root == "/" ? std::string() : root;
      base_ = files_.root_fd_.get();
    } else {
      push_pending(full.native());
      if (!enter_slash()) return std::unexpected(FileRefusal::system(errno));
    }
    // The path's own components are popped first, in order, and a link
    // among its directories ends the walk before any target is pushed.
    return resolve(missing, directories_ == Directories::Listed && !pending_.empty() ? pending_.size() - 1 : 0);
  }

  // Resolves `name` in the directory the caller holds open as `dir`, which
  // lies at `where` ("" for "/"): the walk starts there, as from the root.
  std::expected<FileLocation, FileRefusal> run_in(int dir, std::string where, std::string_view name,
                                                  fs::path& missing) {
    push_pending(name);
    where_ = std::move(where);
    base_ = dir;
    return resolve(missing, 0);
  }

 private:
  // `listed_directories`: how many of the first components popped are
  // directories a walk listed, never to be passed through as links.
  std::expected<FileLocation, FileRefusal> resolve(fs::path& missing, std::size_t listed_directories) {
    int links = 0;
    std::size_t walked = 0;
    while (!pending_.empty()) {
      if (++walked > kMaxResolvedComponents) return std::unexpected(FileRefusal::system(ELOOP));
      std::string name = std::move(pending_.back());
      pending_.pop_back();
      // A directory the walk held: one that is a link by now is not passed
      // through, wherever it leads.
      const bool listed_directory = listed_directories > 0;
      if (listed_directory) --listed_directories;
      if (name == "..") {
        direct_ = false;
        if (!held_.empty()) {
          held_.pop_back();
          pop_component(where_);
        } else if (!where_.empty()) {
          // Above the root: its ancestors are entered from "/" by name,
          // like any other directory ("/.." is "/").
          pop_component(where_);
          const std::string above = std::move(where_);
          if (!enter_slash()) return std::unexpected(FileRefusal::system(errno));
          push_pending(above);
        }
        continue;
      }
      if (!pending_.empty()) {
        // Most components on the way are plain directories: one call enters them.
        UniqueFd fd(::openat(dir(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) {
          enter(std::move(fd), name);
          continue;
        }
        if (errno != ENOTDIR && errno != ELOOP) return refused(errno, std::move(name), missing);
      }
      struct stat st {};
      if (::fstatat(dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return refused(errno, std::move(name), missing);
      }
      if (S_ISLNK(st.st_mode)) {
        if (listed_directory) return std::unexpected(FileRefusal::system(ELOOP));
        direct_ = false;
        if (++links > kMaxResolvedLinks) return std::unexpected(FileRefusal::system(ELOOP));
        auto target = link_target(dir(), name.c_str());
        if (!target && target.error() == EINVAL) {
          // No longer a link since it was looked at: look again.
          pending_.push_back(std::move(name));
          continue;
        }
        if (!target) return std::unexpected(FileRefusal::system(target.error()));
        if (target->empty()) return std::unexpected(FileRefusal::system(ENOENT));
        if (target->front() == '/' && !enter_slash()) return std::unexpected(FileRefusal::system(errno));
        push_pending(*target);
        continue;
      }
      if (!pending_.empty()) {
        // A directory only now (it was something else a moment ago), or a
        // file asked to hold more names.
        if (!S_ISDIR(st.st_mode)) return std::unexpected(FileRefusal::system(ENOTDIR));
        UniqueFd fd(::openat(dir(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd && (errno == ENOTDIR || errno == ELOOP)) {
          if (listed_directory) return std::unexpected(FileRefusal::system(ELOOP));
          // A link again since it was looked at: look again (each look
          // counts as a link, so a name changing forever ends the walk).
          if (++links > kMaxResolvedLinks) return std::unexpected(FileRefusal::system(ELOOP));
          pending_.push_back(std::move(name));
          continue;
        }
        if (!fd) return std::unexpected(FileRefusal::system(errno));
        enter(std::move(fd), name);
        continue;
      }
      where_ += '/';
      where_ += name;
      name_ = std::move(name);
      return FileLocation{path_text(where_), st};
    }
    // The path ends at a directory entered on the way (the root, or after `..`).
    FileLocation location{path_text(where_), {}};
    if (::fstat(dir(), &location.status) != 0) return std::unexpected(FileRefusal::system(errno));
    return location;
  }

 public:
  // Opens what `run` found, by its name in the directory it was found in.
  std::expected<UniqueFd, int> open_for_reading(const struct stat& judged) const {
    if (name_.empty() || S_ISDIR(judged.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(judged.st_mode)) return std::unexpected(EINVAL);
    UniqueFd fd(::openat(dir(), name_.c_str(), kReadFlags));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    // The name was given to another file since it was judged.
    if (!same_file(st, judged)) return std::unexpected(ESTALE);
    return fd;
  }

  // Whether the path led nowhere but where it is written: no link followed,
  // no `..` taken.
  bool direct() const { return direct_; }

 private:
  int dir() const { return held_.empty() ? base_ : held_.back().get(); }

  void enter(UniqueFd fd, const std::string& name) {
    held_.push_back(std::move(fd));
    where_ += '/';
    where_ += name;
  }

  bool enter_slash() {
    where_.clear();
    held_.clear();
    slash_ = open_directory("/");
    base_ = slash_.get();
    return static_cast<bool>(slash_);
  }

  // So that popping the back gives the components of `text` in order.
  void push_pending(std::string_view text) {
    const std::vector<std::string_view> parts = components(text);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending_.emplace_back(*it);
  }

  std::unexpected<FileRefusal> refused(int error, std::string name, fs::path& missing) {
    if (error == ENOENT) missing = would_be(std::move(name));
    return std::unexpected(FileRefusal::system(error));
  }

  // Where the path would lie had `name` existed: the rest taken as written.
  fs::path would_be(std::string name) {
    pending_.push_back(std::move(name));
    while (!pending_.empty()) {
      std::string next = std::move(pending_.back());
      pending_.pop_back();
      if (next != "..") {
        where_ += '/';
        where_ += next;
      } else {
        pop_component(where_);
      }
    }
    return path_text(where_);
  }

  const ProjectFiles& files_;
  Directories directories_;
  std::string where_;
  std::vector<std::string> pending_;
  int base_ = -1;                // where the walk started: the root, or "/"
  UniqueFd slash_;               // "/", once the walk has started there
  std::vector<UniqueFd> held_;   // the directories entered from there, in order
  std::string name_;  // of the file found, in that directory
  bool direct_ = true;
};

std::string FileRefusal::text() const {
  switch (kind) {
    case Kind::Outside:
      return "the path leads outside the project through a symbolic link";
    case Kind::Denied:
      return "the path leads to a file denied by the security configuration";
    case Kind::System:
      break;
  }
  return os_error_text(error);
}

bool is_plain_relative(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

bool lies_within(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  std::string_view r = root.native();
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  if (r == "/") return !p.empty() && p.front() == '/';
  return p.starts_with(r) && (p.size() == r.size() || p[r.size()] == '/');
}

// A walk lists only what lies below its root, named plainly.
bool ProjectFiles::listable(const fs::path& full) const {
  if (!lies_within(full, root_)) return false;
  std::string_view relative(full.native());
  relative.remove_prefix(std::min(relative.size(), root_.native() == "/" ? std::size_t{1} : root_.native().size() + 1));
  return is_plain_relative(relative);
}

ProjectFiles::ProjectFiles(fs::path root, ReadPermit permits)
    : root_(std::move(root)), permits_(std::move(permits)), root_fd_(open_directory(root_.c_str())) {
  if (!root_fd_) root_error_ = errno;
}

std::expected<FileLocation, FileRefusal> ProjectFiles::judged(Resolution& resolution, const fs::path& full,
                                                          NameJudged name_judged) const {
  fs::path missing;
  auto location = resolution.run(full, missing);
  return judged(resolution, std::move(location), missing, name_judged);
}

std::expected<FileLocation, FileRefusal> ProjectFiles::judged(const Resolution& resolution,
                                                          std::expected<FileLocation, FileRefusal> location,
                                                          const fs::path& missing, NameJudged name_judged) const {
  if (!location && missing.empty()) return location;
  // A path that leads nowhere is judged where it would have led.
  const fs::path& where = location ? location->real_path : missing;
  if (!lies_within(where, root_)) return std::unexpected(FileRefusal{FileRefusal::Kind::Outside});
  // A path that led nowhere else lies where it is written, which its caller
  // has judged already by this same permit.
  const bool name_is_place = location && name_judged == NameJudged::Yes && resolution.direct();
  if (!name_is_place && !permitted(where)) return std::unexpected(FileRefusal{FileRefusal::Kind::Denied});
  return location;
}

std::expected<FileLocation, FileRefusal> ProjectFiles::locate(const fs::path& path, NameJudged name_judged) const {
  return locate(path, name_judged, Directories::Followed);
}

std::expected<FileLocation, FileRefusal> ProjectFiles::locate_listed(const fs::path& path) const {
  return locate(path, NameJudged::Yes, Directories::Listed);
}

std::expected<FileLocation, FileRefusal> ProjectFiles::locate(const fs::path& path, NameJudged name_judged,
                                                          Directories directories) const {
  // A NUL would cut the path short and name another file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(FileRefusal::system(EINVAL));
  const fs::path full = path.is_absolute() ? path : root_ / path;
  if (directories == Directories::Listed && !listable(full)) return std::unexpected(FileRefusal::system(EINVAL));
  Resolution resolution(*this, directories);
  return judged(resolution, full, name_judged);
}

std::expected<OpenedFile, FileRefusal> ProjectFiles::open(const fs::path& path, NameJudged name_judged) const {
  return open(path, name_judged, Directories::Followed);
}

std::expected<OpenedFile, FileRefusal> ProjectFiles::open_listed(const fs::path& path) const {
  return open(path, NameJudged::Yes, Directories::Listed);
}

std::expected<OpenedFile, FileRefusal> ProjectFiles::open(const fs::path& path, NameJudged name_judged,
                                                      Directories directories) const {
  if (path.native().find('\0') != std::string::npos) return std::unexpected(FileRefusal::system(EINVAL));
  fs::path joined;
  const fs::path& full = path.is_absolute() ? path : (joined = root_ / path);
  if (directories == Directories::Listed && !listable(full)) return std::unexpected(FileRefusal::system(EINVAL));
  // No link on the way at all: what either kind of reach would open.
  if (lies_within(full, root_) && root_fd_) {
    auto opened = open_without_links(std::string_view(full.native()).substr(root_.native().size()), name_judged);
    if (opened) return std::move(*opened);
  }
  Resolution resolution(*this, directories);
  auto location = judged(resolution, full, name_judged);
  if (!location) return std::unexpected(location.error());
  auto fd = resolution.open_for_reading(location->status);
  if (!fd) return std::unexpected(FileRefusal::system(fd.error()));
  return OpenedFile{std::move(*fd), std::move(*location)};
}

std::expected<FileLocation, FileRefusal> ProjectFiles::judged_in(Resolution& resolution, int dir_fd,
                                                             const fs::path& path, NameJudged name_judged) const {
  const std::string& text = path.native();
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos || text.find('\0') != std::string::npos || !lies_within(path, root_)) {
    return std::unexpected(FileRefusal::system(EINVAL));
  }
  const std::string_view name = std::string_view(text).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::unexpected(FileRefusal::system(EINVAL));
  fs::path missing;
  auto found = resolution.run_in(dir_fd, text.substr(0, slash), name, missing);
  return judged(resolution, std::move(found), missing, name_judged);
}

std::expected<FileLocation, FileRefusal> ProjectFiles::locate_in(int dir_fd, const fs::path& path,
                                                             NameJudged name_judged) const {
  Resolution resolution(*this, Directories::Followed);
  return judged_in(resolution, dir_fd, path, name_judged);
}

std::expected<OpenedFile, FileRefusal> ProjectFiles::open_in(int dir_fd, const fs::path& path,
                                                         NameJudged name_judged) const {
  Resolution resolution(*this, Directories::Followed);
  auto location = judged_in(resolution, dir_fd, path, name_judged);
  if (!location) return std::unexpected(location.error());
  auto fd = resolution.open_for_reading(location->status);
  if (!fd) return std::unexpected(FileRefusal::system(fd.error()));
  return OpenedFile{std::move(*fd), std::move(*location)};
}

// Most files of a project lie where their path says, with no link on the
// way: the kernel can then resolve the whole path in one call, refusing any
// link and any way out of the root. Anything else (a link, `..`, something
// not a regular file, a missing file, no openat2) is left to the walk one
// component at a time, which gives the precise answer: nothing then.
std::optional<std::expected<OpenedFile, FileRefusal>> ProjectFiles::open_without_links(std::string_view relative,
                                                                                       NameJudged name_judged) const {
  if (no_openat2.load(std::memory_order_relaxed)) return std::nullopt;
  // Only a path written plainly ("pkg/mod.py": no empty, `.` or `..`
  // component) is its own real path below the root; the others are rare.
  if (!relative.starts_with('/')) return std::nullopt;
  relative.remove_prefix(1);
  if (!is_plain_relative(relative)) return std::nullopt;
  // A suffix of the caller's path, so it ends where that one does.
  const char* name = relative.data();

  // Judged before anything is opened: opening a device can have effects.
  struct stat seen {};
  if (::fstatat(root_fd_.get(), name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
  open_how how{};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root_fd_.get(), name, &how, sizeof how)));
  if (!fd) {
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) no_openat2.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !same_file(st, seen)) return std::nullopt;

  std::string real;
  real.reserve(root_.native().size() + 1 + relative.size());
  if (root_.native() != "/") real = root_.native();
  real += '/';
  real += relative;
  FileLocation location{fs::path(std::move(real)), st};
  if (name_judged == NameJudged::No && !permitted(location.real_path)) {
    return std::unexpected(FileRefusal{FileRefusal::Kind::Denied});
  }
  return OpenedFile{std::move(fd), std::move(location)};
}

namespace {

std::expected<std::string, FileRefusal> bytes_of(std::expected<OpenedFile, FileRefusal> file,
                                                 const ReadOptions& options) {
  if (!file) return std::unexpected(file.error());
  if (const int e = read_refusal(file->location.status, options)) return std::unexpected(FileRefusal::system(e));
  auto bytes = read_open_file(file->fd.get(), options);
  if (!bytes) return std::unexpected(FileRefusal::system(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

std::expected<std::string, FileRefusal> ProjectFiles::read(const fs::path& path, const ReadOptions& options,
                                                       NameJudged name_judged) const {
  return bytes_of(open(path, name_judged), options);
}

std::expected<std::string, FileRefusal> ProjectFiles::read_in(int dir_fd, const fs::path& path,
                                                           const ReadOptions& options, NameJudged name_judged) const {
  return bytes_of(open_in(dir_fd, path, name_judged), options);
}

std::expected<std::string, FileRefusal> ProjectFiles::read_listed(const fs::path& path,
                                                              const ReadOptions& options) const {
  return bytes_of(open_listed(path), options);
}

}  // namespace kolma::core
