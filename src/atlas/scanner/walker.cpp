#include "atlas/scanner/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "atlas/error.hpp"
#include "atlas/scanner/file_bytes.hpp"
#include "atlas/scanner/ignore_stack.hpp"
#include "atlas/scanner/path_parts.hpp"
#include "atlas/scanner/root_ignores.hpp"
#include "atlas/scanner/unknown_ignore_rules.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kolma_atlas::scanner::walker";

struct Metadata {
  std::uint64_t size;
  std::optional<std::uint64_t> modified_secs;
  timespec modified_at;
};

Metadata metadata_of(const struct stat& st) {
  Metadata m{static_cast<std::uint64_t>(st.st_size), std::nullopt, st.st_mtim};
  if (st.st_mtim.tv_sec >= 0) m.modified_secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  return m;
}

std::optional<Metadata> stat_following_links(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, 0) != 0) return std::nullopt;
  return metadata_of(st);
}

// Errors that say an entry listed a moment ago is no longer a directory
// there: gone, or replaced by a link or a file. The walk passes over it, as
// it passes over a link to a directory.
bool no_longer_a_directory(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

const std::string& too_deep_reason() {
  static const std::string reason =
      "nested more than " + std::to_string(kMaxWalkDepth) + " directories below the project root, not walked";
  return reason;
}

// Why a linked file is left out, for the walk's debug events.
std::string left_out_link_text(const core::FileRefusal& refusal) {
  switch (refusal.kind) {
    case core::FileRefusal::Kind::Denied:
      return "Skipping Python file linked to a file denied by security configuration";
    case core::FileRefusal::Kind::Outside:
      return "Skipping Python file linked outside the project root";
    case core::FileRefusal::Kind::System:
      break;
  }
  // The judgement's bounds on links and components end a loop, and a
  // directory of the walk that has become a link is not passed through.
  if (refusal.error == ELOOP) {
    static const std::string loop = "Skipping Python file left out as a loop of links: its path follows more than " +
                                    std::to_string(core::kMaxResolvedLinks) + " links or walks more than " +
                                    std::to_string(core::kMaxResolvedComponents) +
                                    " components through links, or a directory on its way has become a link";
    return loop;
  }
  return "Skipping Python file whose link cannot be resolved: " + refusal.text();
}

fs::path canonical_or_given(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  return ec ? root : canonical;
}

// An entry's own type (links not followed), as far as the walk cares.
enum class EntryType { Directory, Symlink, Other };

// One name of a directory listing, kept NUL-terminated in its frame's name
// buffer, with the type the listing gave (DT_UNKNOWN when the file system
// gives none).
struct Listed {
  std::size_t offset;
  std::size_t length;
  unsigned char d_type;
};

// One directory being walked: its ignore chain and its listing. The
// directory stays open while its entries are visited: each is looked up by
// name in it, so a directory moved or swapped for a link meanwhile changes
// nothing about what is listed below it.
struct Frame {
  core::UniqueFd dir;
  std::shared_ptr<const IgnoreStack> ignores;
  std::string names;  // the listing's names back to back: one buffer per directory, not one per entry
  std::vector<Listed> entries;
  std::size_t next = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool through_link = false;  // reached through a followed directory link
};

// Lists the frame's directory in the order the system gives, reading its
// descriptor directly (a DIR stream would cost a buffer per level and more
// calls per directory): 0, or the error that ended the listing. `buffer` is
// scratch space shared by the walk. A listing the limits cut short ends
// early with 0: the walk ends at its next step.
int list_directory(Frame& frame, std::vector<char>& buffer, WalkLimits& limits) {
  for (;;) {
    const ssize_t n = ::getdents64(frame.dir.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0 || !limits.spend(static_cast<std::uint64_t>(n))) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      frame.entries.push_back({frame.names.size(), name.size(), entry->d_type});
      frame.names.append(name);
      frame.names.push_back('\0');
    }
  }
}

// Room for many entries per call; the kernel needs room for at least one.
constexpr std::size_t kListingBufferBytes = 32 * 1024;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

class Walk {
 public:
  Walk(const FileWalker& walker, const IgnoreFilter& filter, bool follow_links, bool include_hidden,
       const std::function<WalkStep(const WalkedFile&)>& visitor, WalkLimits* limits,
       const UnreadableDirectory& unreadable, WalkedChains* chains)
      : walker_(walker),
        filter_(filter),
        follow_links_(follow_links),
        include_hidden_(include_hidden),
        visitor_(visitor),
        limits_(limits != nullptr ? *limits : own_limits_.emplace("while walking the project")),
        unreadable_(unreadable),
        chains_(chains),
        files_(canonical_or_given(walker.root()), walker.permits()) {}

  Status run() {
    const WalkLimits::Scope scope(limits_);
    const fs::path& root = walker_.root();
    std::error_code ec;
    const fs::file_status st = fs::status(root, ec);
    if (ec) return {};
    if (!fs::is_directory(st)) {
      // A file given as the root is its own walk, without ignore rules.
      return consider_file(AT_FDCWD, root.c_str(), root.native(), root.filename().native(),
                           fs::is_symlink(fs::symlink_status(root, ec)), false);
    }
    if (!limits_.spend(kUnitsPerEntry)) return stopped();
    core::UniqueFd fd(::open(root.c_str(), kDirectoryFlags));
    if (!fd) return not_walked(root.native(), errno);
    auto chain = root_ignores(root, &files_, &limits_, filter_.held_bytes());
    if (!chain) return not_walked(root.native(), chain.error());
    // The filter's globs from the root's `.kolmaignore` reach every file of
    // the project: unknown, they leave no file that may be listed. The chain
    // reads the same file, so this is what it would have reported; it is
    // asked second, as it tells a root that cannot be searched from an
    // unreadable `.kolmaignore`.
    if (const auto& unread = filter_.rules_error()) return not_walked(root.native(), *unread);
    push(std::move(fd), std::move(*chain), false);

    while (!stack_.empty() && !stopped_) {
      Frame& frame = stack_.back();
      if (frame.next >= frame.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const Listed listed = frame.entries[frame.next++];
      if (!limits_.spend(kUnitsPerEntry)) return stopped();
      if (auto walked = visit_entry(stack_.size() - 1, listed); !walked) return walked;
    }
    return limits_.stopped() ? stopped() : Status{};
  }

 private:
  // Walks the directory open as `fd` next.
  void push(core::UniqueFd fd, std::shared_ptr<const IgnoreStack> ignores, bool through_link) {
    if (chains_ != nullptr) chains_->keep(ignores);
    Frame frame;
    frame.dir = std::move(fd);
    struct stat st {};
    if (::fstat(frame.dir.get(), &st) == 0) {
      frame.device = st.st_dev;
      frame.inode = st.st_ino;
    }
    frame.ignores = std::move(ignores);
    frame.through_link = through_link;
    if (const int error = list_directory(frame, listing_, limits_)) {
      // What was listed before a read error is walked all the same.
      report_unreadable(frame.ignores->dir().native(), core::os_error_text(error));
    }
    stack_.push_back(std::move(frame));
  }

  void report_unreadable(const std::string& dir, std::string_view reason) const {
    KLOG(log::Level::Debug, kTarget, "Skipping directory that cannot be read",
         log::display("path", path_to_display(fs::path(dir))), log::display("error", reason));
    if (unreadable_) unreadable_(fs::path(dir), reason);
  }

  // A directory the walk cannot go into for the system's `error`: reported,
  // unless the process is out of descriptors, which fails the walk.
  Status not_walked(const std::string& dir, int error) {
    return not_walked(dir, UnknownIgnoreRules{std::nullopt, error});
  }

  // The same for a directory whose ignore rules are unknown: the report
  // names the file that could not be read, which is what the reader has to
  // mend. Rules the limits kept from being read end the walk instead.
  Status not_walked(const std::string& dir, const UnknownIgnoreRules& unread) {
    if (unread.cut_short) {
      // Cut short by these limits, or (the root's `.kolmaignore`, read as
      // the walk was built) by Ctrl-C, which they see on their next look.
      limits_.look();
      return stopped();
    }
    if (core::out_of_descriptors(unread.error)) return fail(out_of_descriptors_error(fs::path(dir), unread.error));
    if (unread.past_bound()) return fail(AtlasError::WalkDirectory{fs::path(dir), unread.reason()});
    report_unreadable(dir, unread.reason());
    return {};
  }

  // An entry of the innermost directory that could not be examined for
  // `error`. One gone since the listing is passed over. Otherwise the fault
  // is the directory's (listed but not entered: no search permission), and
  // every later entry would fail the same way: it is reported in their
  // stead, its remaining entries not walked.
  Status cannot_examine(int error) {
    if (error == ENOENT || error == ENOTDIR || stack_.empty()) return {};
    Frame& frame = stack_.back();
    frame.next = frame.entries.size();
    return not_walked(frame.ignores->dir().native(), error);
  }

  bool is_ancestor_directory(const struct stat& st) const {
    for (const Frame& f : stack_) {
      if (f.device == st.st_dev && f.inode == st.st_ino) return true;
    }
    return false;
  }

  // The entry's own type, from the listing when it says, else from the
  // file system; the system's error when the entry cannot be examined.
  static std::expected<EntryType, int> own_type(int dir, const char* name, unsigned char d_type) {
    switch (d_type) {
      case DT_DIR:
        return EntryType::Directory;
      case DT_LNK:
        return EntryType::Symlink;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
        if (S_ISDIR(st.st_mode)) return EntryType::Directory;
        if (S_ISLNK(st.st_mode)) return EntryType::Symlink;
        return EntryType::Other;
      }
      default:
        return EntryType::Other;
    }
  }

  Status visit_entry(std::size_t frame_index, const Listed& listed) {
    // `path_` is reused from entry to entry: most entries need no path object.
    const Frame& frame = stack_[frame_index];
    const std::string& dir = frame.ignores->dir().native();
    path_.assign(dir);
    if (!dir.empty() && dir.back() != '/') path_.push_back('/');
    const char* c_name = frame.names.data() + listed.offset;
    const std::string_view name(c_name, listed.length);
    path_.append(name);
    const int dir_fd = frame.dir.get();

    const auto type = own_type(dir_fd, c_name, listed.d_type);
    if (!type) return cannot_examine(type.error());
    const bool is_link = *type == EntryType::Symlink;
    bool is_dir = *type == EntryType::Directory;
    if (is_link && follow_links_) {
      struct stat st {};
      is_dir = ::fstatat(dir_fd, c_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }

    if (is_dir && filter_.leaves_out_directory(name)) {
      KLOG(log::Level::Debug, kTarget, "Skipping directory with a built-in ignored name",
           log::display("path", path_to_display(fs::path(path_))));
      return {};
    }
    if (!frame.ignores->takes(path_, name, is_dir, include_hidden_, &limits_)) {
      return limits_.stopped() ? stopped() : Status{};
    }

    const bool through_link = frame.through_link;
    if (is_dir) {
      // Only the first directory past the bound on each path is reported:
      // nothing below it is looked at.
      if (frame_index >= kMaxWalkDepth) {
        report_unreadable(path_, too_deep_reason());
        return {};
      }
      // Only a link the walk follows may lead on; any other name that is a
      // link by now is passed over like one.
      core::UniqueFd fd(::openat(dir_fd, c_name, kDirectoryFlags | (is_link ? 0 : O_NOFOLLOW)));
      if (!fd) return no_longer_a_directory(errno) ? Status{} : not_walked(path_, errno);
      struct stat st {};
      if (is_link && (::fstat(fd.get(), &st) != 0 || is_ancestor_directory(st))) return {};  // a link loop
      // Pushing may move the frames: the chain is built first.
      auto ignores = IgnoreStack::for_child(frame.ignores, fs::path(path_), fd.get(), &files_, &limits_);
      if (!ignores) return not_walked(path_, ignores.error());
      push(std::move(fd), std::move(*ignores), through_link || is_link);
      return {};
    }
    return consider_file(dir_fd, c_name, path_, name, is_link, through_link);
  }

  // `dir` and `c_name` name the file for the system (`dir` may be AT_FDCWD
  // with a whole path); `path_text` is its path from the root.
  Status consider_file(int dir, const char* c_name, const std::string& path_text, std::string_view name,
                       bool is_link, bool through_link) {
    if (file_extension(name) != "py") return {};

    fs::path path(path_text);
    // The display text is built only when the walk's events are written.
    const std::string shown = log::enabled(log::Level::Debug, kTarget) ? path_to_display(path) : std::string{};
    KLOG(log::Level::Debug, kTarget, "Discovered candidate Python file", log::display("path", shown));
    // Such a name has no text form: every record, hit and message naming it
    // would name another file (or none).
    const std::size_t below = std::min(path_text.size(), walker_.root().native().size());
    if (!core::is_valid_utf8(std::string_view(path_text).substr(below))) {
      KLOG(log::Level::Debug, kTarget, "Skipping Python file whose name is not valid UTF-8",
           log::display("path", shown));
      return {};
    }
    if (filter_.is_ignored(path, &limits_)) {
      if (limits_.stopped()) return stopped();
      KLOG(log::Level::Debug, kTarget, "Skipping Python file ignored by filter", log::display("path", shown));
      return {};
    }
    std::optional<Metadata> meta;
    if (is_link || through_link) {
      // Judged where it leads, as a read of it will be: a dangling link
      // counts where its target would lie.
      // The judgement alone follows the link: it is bounded, where the
      // kernel's own following of a planted chain could cost as much again.
      // The link is looked up in the directory this walk holds (unless it
      // entered a directory link), not again by its path.
      auto target = through_link || dir == AT_FDCWD
                        ? files_.locate(path)
                        : files_.locate_in(dir, path, core::NameJudged::Yes);
      if (target) {
        // A link (not followed) to a directory names a directory, not a file.
        if (S_ISDIR(target->status.st_mode)) return {};
        meta = metadata_of(target->status);
      } else if (target.error().kind == core::FileRefusal::Kind::System &&
                 core::out_of_descriptors(target.error().error)) {
        return fail(out_of_descriptors_error(path.parent_path(), target.error().error));
      } else if (target.error() != core::FileRefusal::system(ENOENT)) {
        KLOG(log::Level::Debug, kTarget, left_out_link_text(target.error()), log::display("path", shown));
        return {};
      }
    } else {
      meta = stat_following_links(dir, c_name);
    }
    if (!meta && !is_link) {
      // The listing's type was taken on trust; an entry gone since is left
      // out.
      struct stat st {};
      if (::fstatat(dir, c_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return cannot_examine(errno);
    }
    if (meta && meta->size > walker_.max_file_size()) {
      KLOG(log::Level::Debug, kTarget, "Skipping large file", log::display("path", shown),
           log::u64("size", meta->size), log::u64("max", walker_.max_file_size()));
      return {};
    }
    WalkedFile file{std::move(path), std::nullopt, std::nullopt, std::nullopt, dir == AT_FDCWD ? -1 : dir};
    if (meta) {
      file.size = meta->size;
      file.modified_secs = meta->modified_secs;
      file.modified_at = meta->modified_at;
    }
    KLOG(log::Level::Debug, kTarget, "Including Python file in scan set", log::display("path", shown));
    if (visitor_(file) == WalkStep::Stop) stopped_ = true;
    return {};
  }

  // The walk's end once its limits are spent: Ctrl-C fails it; a deadline
  // cuts it short, which its caller asks the limits about.
  Status stopped() {
    stopped_ = true;
    if (const auto& interrupted = limits_.interrupted()) return fail(AtlasError(*interrupted));
    return {};
  }

  const FileWalker& walker_;
  const IgnoreFilter& filter_;
  bool follow_links_;
  bool include_hidden_;
  const std::function<WalkStep(const WalkedFile&)>& visitor_;
  std::optional<WalkLimits> own_limits_;  // Ctrl-C alone, for a walk given none
  WalkLimits& limits_;
  const UnreadableDirectory& unreadable_;
  WalkedChains* chains_;
  // The gate links and linked ignore files pass.
  core::ProjectFiles files_;
  std::vector<Frame> stack_;
  std::vector<char> listing_ = std::vector<char>(kListingBufferBytes);
  std::string path_;  // the entry being visited
  bool stopped_ = false;
};

fs::path without_trailing_separators(fs::path root) {
  std::string text = root.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(std::move(text));
}

}  // namespace

AtlasError out_of_descriptors_error(const fs::path& dir, int error) {
  std::string message = core::out_of_descriptors_text(error);
  message += "; the walk needs one per directory level, up to " + std::to_string(kMaxWalkDepth);
  return AtlasError::WalkDirectory{dir, std::move(message)};
}

FileWalker::FileWalker(std::filesystem::path root, IgnoreFilter filter, std::size_t max_file_size,
                       std::size_t parallel_workers, bool follow_links, bool include_hidden,
                       core::ReadPermit permits)
    : root_(without_trailing_separators(std::move(root))),
      filter_(std::move(filter)),
      max_file_size_(max_file_size),
      parallel_workers_(parallel_workers),
      follow_links_(follow_links),
      include_hidden_(include_hidden),
      permits_(std::move(permits)) {}

FileWalker FileWalker::for_project(const std::filesystem::path& project_root, const core::AtlasConfig& atlas,
                                   const core::ReadPermit& permits) {
  const core::ProjectFiles files(project_root, permits);
  return FileWalker(project_root, IgnoreFilter(project_root, atlas.ignore_patterns, &files), atlas.max_file_size,
                    atlas.parallel_workers, /*follow_links=*/false, /*include_hidden=*/false, permits);
}

Status FileWalker::visit_python_files(const std::function<WalkStep(const WalkedFile&)>& visitor, WalkLimits* limits,
                                      const UnreadableDirectory& unreadable, WalkedChains* chains) const {
  return Walk(*this, filter_, follow_links_, include_hidden_, visitor, limits, unreadable, chains).run();
}

Result<std::vector<std::filesystem::path>> FileWalker::collect_python_files() const {
  std::vector<std::filesystem::path> files;
  auto walked = visit_python_files([&files](const WalkedFile& file) {
    files.push_back(file.path);
    return WalkStep::Continue;
  });
  if (!walked) return fail(std::move(walked.error()));
  KLOG(log::Level::Debug, kTarget, "Found Python files", log::u64("count", files.size()));
  return files;
}

}  // namespace kolma::atlas
