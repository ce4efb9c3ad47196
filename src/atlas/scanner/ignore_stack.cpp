#include "atlas/scanner/ignore_stack.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "atlas/scanner/file_bytes.hpp"
#include "atlas/scanner/wildcard.hpp"
#include "core/os_error.hpp"

namespace kolma::atlas {
namespace {

namespace fs = std::filesystem;

// A file named in the directory `dir` (its path) when the walk holds it open
// as `dir_fd`, else by its full path.
FilePlace place_in(const fs::path& dir, int dir_fd, const fs::path& name) {
  if (dir_fd == AT_FDCWD || name.is_absolute()) return FilePlace::at(dir / name);
  return FilePlace{dir_fd, name, dir / name};
}

// What is there (links followed; one that leads nowhere counts as nothing),
// or the error that keeps it from being known.
// Looking a name up needs no permission on the file itself, only on the
// directory: an error here is the directory's (it cannot be searched), and
// names no file; unless the name is there and is a link, whose target lies
// where this user cannot look (another user's `.git` leading into their
// private directory): then the link is what cannot be read, and is named.
std::expected<std::optional<struct stat>, UnknownIgnoreRules> stat_of(const FilePlace& place) {
  struct stat st {};
  if (::fstatat(place.dir, place.name.c_str(), &st, 0) == 0) return st;
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return std::nullopt;
  const bool is_link = ::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  return std::unexpected(UnknownIgnoreRules{is_link ? std::optional(place.path) : std::nullopt, error});
}

std::expected<bool, UnknownIgnoreRules> exists(const FilePlace& place) {
  const auto st = stat_of(place);
  if (!st) return std::unexpected(st.error());
  return st->has_value();
}

// Loads the rules of `place` into `rules`, within `room` bytes; a file that
// is there but could not be read is its error, and so is one too large to
// read or whose rules would not fit. One whose reading the limits cut short
// is noted on them.
std::optional<UnknownIgnoreRules> load_rules(Gitignore& rules, const FilePlace& place,
                                               const core::ProjectFiles* project, WalkLimits* limits,
                                               std::uint64_t room) {
  const bool was_stopped = limits != nullptr && limits->stopped();
  auto loaded = Gitignore::load(place, project, limits, room);
  if (!loaded) {
    note_read_cut_short(limits, was_stopped, place);
    return UnknownIgnoreRules::of_file(place.path, loaded.error());
  }
  rules = std::move(*loaded);
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A git pointer file's text as git reads it: up to the first NUL, so that
// no path taken from it holds one.
std::string_view pointer_text(std::string_view bytes) { return trim_ascii(bytes.substr(0, bytes.find('\0'))); }

// The repository directory holding `info/exclude` for a work tree whose top
// is `top` (open as `top_fd`): `.git` itself, or for a linked work tree (a
// `.git` file reading "gitdir: ...") the common directory of the repository
// it points to, wherever that lies, as git finds it. Relative to `top`.
// The pointers are read as the ignore files are: one that is there but
// cannot be read is an error, since it decides which exclude file applies;
// and so is one too large to read, which no valid pointer is.
std::expected<std::optional<fs::path>, UnknownIgnoreRules> git_common_dir(const fs::path& top, int top_fd,
                                                                          WalkLimits* limits) {
  using Found = std::optional<fs::path>;
  const FilePlace dot_git = place_in(top, top_fd, ".git");
  const auto st = stat_of(dot_git);
  if (!st) return std::unexpected(st.error());
  if (!*st) return Found{};
  if (S_ISDIR((*st)->st_mode)) return fs::path(".git");
  if (!S_ISREG((*st)->st_mode)) return Found{};
  // Which of the pointers the limits ran out in, if they did.
  const auto read = [limits](const FilePlace& place) {
    const bool was_stopped = limits != nullptr && limits->stopped();
    FileBytes bytes = read_file_bytes(place, nullptr, limits);
    note_read_cut_short(limits, was_stopped, place);
    return bytes;
  };
  const FileBytes text = read(dot_git);
  if (text.failed()) return std::unexpected(UnknownIgnoreRules::of_file(dot_git.path, text.error));
  if (!text.bytes) return Found{};
  const std::string_view line = pointer_text(*text.bytes);
  if (!line.starts_with("gitdir:")) return Found{};
  const fs::path gitdir(std::string(trim_ascii(line.substr(7))));
  const FilePlace commondir = place_in(top, top_fd, gitdir / "commondir");
  const FileBytes common = read(commondir);
  if (common.failed()) return std::unexpected(UnknownIgnoreRules::of_file(commondir.path, common.error));
  if (common.bytes) {
    const fs::path dir(std::string(pointer_text(*common.bytes)));
    return dir.is_relative() ? gitdir / dir : dir;
  }
  return gitdir;
}

}  // namespace

IgnoreChain IgnoreStack::load(const fs::path& dir, int dir_fd, std::shared_ptr<const IgnoreStack> parent,
                              std::shared_ptr<const Gitignore> global, const core::ProjectFiles* project,
                              const PassedOver* passed_over, WalkLimits* limits, std::uint64_t held_before) {
  // Whether loading goes on after `unread`: a file that cannot be read
  // stops it (kept in `stop`), unless it may be passed over as having no
  // rules. A directory that cannot be searched, a process out of
  // descriptors, or a file past one of the walk's bounds is no file to pass
  // over. Limits spent during a step stop it whatever the step answered: a
  // file cut short is neither unreadable nor without rules.
  std::optional<UnknownIgnoreRules> stop;
  const auto goes_on = [&](std::optional<UnknownIgnoreRules> unread) {
    if (limits != nullptr && !limits->spend(kUnitsPerEntry)) {
      stop = UnknownIgnoreRules::stopped();
      return false;
    }
    if (unread && unread->file && !unread->past_bound() && passed_over != nullptr &&
        !core::out_of_descriptors(unread->error)) {
      if (*passed_over) (*passed_over)(*unread);
      return true;
    }
    stop = std::move(unread);
    return !stop;
  };
  auto stack = std::make_shared<IgnoreStack>();
  stack->dir_ = dir;
  const std::string& text = dir.native();
  stack->prefix_length_ = text.size() + ((!text.empty() && text.back() == '/') ? 0 : 1);
  const auto in_dir = [&](const fs::path& name) { return place_in(dir, dir_fd, name); };
  // Whether the directory is a work tree's top (it holds `.git` or `.jj`).
  // Looked up before any file of the directory is read, so that a directory
  // that cannot be searched is reported as such, not as its first ignore
  // file. A marker passed over marks nothing, as git and ripgrep see a
  // `.git` they cannot look into.
  for (const char* marker : {".git", ".jj"}) {
    const auto found = exists(in_dir(marker));
    if (!found && !goes_on(found.error())) return std::unexpected(std::move(*stop));
    if (found && *found) {
      stack->has_git_ = true;
      break;
    }
  }
  stack->any_git_ = stack->has_git_ || (parent && parent->any_git_);
  stack->held_ = parent ? parent->held_ : held_before;
  // Each file's rules within what the chain may still hold.
  const auto load_into = [&](Gitignore& rules, const FilePlace& place) {
    const std::uint64_t room = kMaxHeldRuleBytes - std::min(stack->held_, kMaxHeldRuleBytes);
    auto unread = load_rules(rules, place, project, limits, room);
    stack->held_ += rules.held_bytes();
    return goes_on(std::move(unread));
  };
  if (!load_into(stack->custom_, in_dir(".kolmaignore")) || !load_into(stack->ignore_, in_dir(".ignore")) ||
      (stack->any_git_ && !load_into(stack->git_, in_dir(".gitignore")))) {
    return std::unexpected(std::move(*stop));
  }
  if (stack->has_git_) {
    const auto common = git_common_dir(dir, dir_fd, limits);
    const bool went_on =
        common ? (!*common && goes_on(std::nullopt)) ||
                     (*common && load_into(stack->exclude_, in_dir(stack->exclude_file_ = **common / "info" / "exclude")))
               : goes_on(common.error());
    if (!went_on) return std::unexpected(std::move(*stop));
  }
  stack->has_rules_ =
      !stack->custom_.empty() || !stack->ignore_.empty() || !stack->git_.empty() || !stack->exclude_.empty();
  stack->silent_ =
      (!parent || parent->silent_) && !stack->has_rules_ && (!stack->any_git_ || !global || global->empty());
  stack->global_ = std::move(global);
  stack->parent_ = std::move(parent);
  return stack;
}

IgnoreChain IgnoreStack::for_root(const fs::path& root, std::shared_ptr<const Gitignore> global,
                                  const core::ProjectFiles* project, const PassedOver& passed_over,
                                  WalkLimits* limits, std::uint64_t held_before) {
  std::vector<fs::path> chain{root};
  for (fs::path p = root; p.has_relative_path() && p.has_parent_path() && p.parent_path() != p;) {
    p = p.parent_path();
    chain.push_back(p);
  }
  IgnoreChain stack = std::shared_ptr<const IgnoreStack>();
  for (auto it = chain.rbegin(); it != chain.rend() && stack; ++it) {
    // The root itself is inside the project: its files fail closed.
    const bool above_root = it + 1 != chain.rend();
    stack = load(*it, AT_FDCWD, std::move(*stack), global, project, above_root ? &passed_over : nullptr, limits,
                 held_before);
  }
  return stack;
}

IgnoreChain IgnoreStack::for_child(std::shared_ptr<const IgnoreStack> parent, const fs::path& dir, int dir_fd,
                                   const core::ProjectFiles* project, WalkLimits* limits) {
  auto global = parent->global_;
  return load(dir, dir_fd, std::move(parent), std::move(global), project, nullptr, limits, 0);
}

IgnoreMatch IgnoreStack::matched(std::string_view entry_path, bool is_dir, WalkLimits* limits) const {
  if (silent_) return IgnoreMatch::None;
  IgnoreMatch custom = IgnoreMatch::None, ignore = IgnoreMatch::None, git = IgnoreMatch::None,
              exclude = IgnoreMatch::None;
  bool saw_git = false;
  const IgnoreStack* work_tree_top = nullptr;
  for (const IgnoreStack* s = this; s != nullptr; s = s->parent_.get()) {
    if (s->prefix_length_ > entry_path.size()) continue;
    const std::string_view relative = entry_path.substr(s->prefix_length_);
    // Which file's rules were being matched when the limits ran out; its
    // path is made only then.
    const auto match = [&](IgnoreMatch& verdict, const Gitignore& rules, const auto& name) {
      if (verdict != IgnoreMatch::None || rules.empty()) return;
      const bool was_stopped = limits != nullptr && limits->stopped();
      verdict = rules.matched(relative, is_dir, limits);
      if (limits != nullptr && !was_stopped && limits->stopped()) {
        limits->note_spent_in(s->dir_ / name, WalkLimits::Step::Matching);
      }
    };
    if (s->has_rules_) {
      match(custom, s->custom_, ".kolmaignore");
      match(ignore, s->ignore_, ".ignore");
      if (any_git_ && !saw_git) {
        match(git, s->git_, ".gitignore");
        match(exclude, s->exclude_, s->exclude_file_);
      }
    }
    if (s->has_git_ && work_tree_top == nullptr) work_tree_top = s;
    saw_git = saw_git || s->has_git_;
  }
  for (IgnoreMatch m : {custom, ignore, git, exclude}) {
    if (m != IgnoreMatch::None) return m;
  }
  if (any_git_ && work_tree_top != nullptr && global_ && !global_->empty()) {
    return global_->matched(entry_path.substr(work_tree_top->prefix_length_), is_dir, limits);
  }
  return IgnoreMatch::None;
}

bool IgnoreStack::takes(std::string_view entry_path, std::string_view name, bool is_dir, bool include_hidden,
                        WalkLimits* limits) const {
  switch (matched(entry_path, is_dir, limits)) {
    case IgnoreMatch::Ignore:
      return false;
    case IgnoreMatch::None:
      return include_hidden || !name.starts_with('.');
    case IgnoreMatch::Whitelist:
      return true;
  }
  return false;
}

}  // namespace kolma::atlas
