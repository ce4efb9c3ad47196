#include "atlas/scanner/ignore_stack.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "atlas/scanner/file_bytes.hpp"
#include "atlas/scanner/wildcard.hpp"

namespace kolma::atlas {
namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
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

// The repository directory holding `info/exclude` for a work tree whose top
// is `top`: `.git` itself, or for a linked work tree (a `.git` file reading
// "gitdir: ...") the common directory of the repository it points to.
std::optional<fs::path> git_common_dir(const fs::path& top) {
  const fs::path dot_git = top / ".git";
  std::error_code ec;
  const fs::file_status st = fs::status(dot_git, ec);
  if (fs::is_directory(st)) return dot_git;
  if (!fs::is_regular_file(st)) return std::nullopt;
  const auto text = read_file_bytes(dot_git);
  if (!text) return std::nullopt;
  std::string_view line = trim_ascii(*text);
  if (!line.starts_with("gitdir:")) return std::nullopt;
  fs::path gitdir(std::string(trim_ascii(line.substr(7))));
  if (gitdir.is_relative()) gitdir = top / gitdir;
  if (const auto common = read_file_bytes(gitdir / "commondir")) {
    fs::path dir(std::string(trim_ascii(*common)));
    return dir.is_relative() ? gitdir / dir : dir;
  }
  return gitdir;
}

}  // namespace

std::shared_ptr<IgnoreStack> IgnoreStack::load(const fs::path& dir, std::shared_ptr<const IgnoreStack> parent,
                                               std::shared_ptr<const Gitignore> global,
                                               const core::ProjectFiles* project) {
  auto stack = std::make_shared<IgnoreStack>();
  stack->dir_ = dir;
  const std::string& text = dir.native();
  stack->prefix_length_ = text.size() + ((!text.empty() && text.back() == '/') ? 0 : 1);
  stack->has_git_ = path_exists(dir / ".git") || path_exists(dir / ".jj");
  stack->any_git_ = stack->has_git_ || (parent && parent->any_git_);
  stack->custom_ = Gitignore::load(dir / ".kolmaignore", project);
  stack->ignore_ = Gitignore::load(dir / ".ignore", project);
  if (stack->any_git_) stack->git_ = Gitignore::load(dir / ".gitignore", project);
  if (stack->has_git_) {
    if (const auto common = git_common_dir(dir)) {
      stack->exclude_ = Gitignore::load(*common / "info" / "exclude", project);
    }
  }
  stack->silent_ = (!parent || parent->silent_) && stack->custom_.empty() && stack->ignore_.empty() &&
                   stack->git_.empty() && stack->exclude_.empty() && (!stack->any_git_ || !global || global->empty());
  stack->global_ = std::move(global);
  stack->parent_ = std::move(parent);
  stack->project_ = project;
  return stack;
}

std::shared_ptr<const IgnoreStack> IgnoreStack::for_root(const fs::path& root,
                                                         std::shared_ptr<const Gitignore> global,
                                                         const core::ProjectFiles* project) {
  std::vector<fs::path> chain{root};
  for (fs::path p = root; p.has_relative_path() && p.has_parent_path() && p.parent_path() != p;) {
    p = p.parent_path();
    chain.push_back(p);
  }
  std::shared_ptr<const IgnoreStack> stack;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) stack = load(*it, stack, global, project);
  return stack;
}

std::shared_ptr<const IgnoreStack> IgnoreStack::for_child(std::shared_ptr<const IgnoreStack> parent,
                                                          const fs::path& dir) {
  auto global = parent->global_;
  const core::ProjectFiles* project = parent->project_;
  return load(dir, std::move(parent), std::move(global), project);
}

IgnoreMatch IgnoreStack::matched(std::string_view entry_path, bool is_dir) const {
  if (silent_) return IgnoreMatch::None;
  IgnoreMatch custom = IgnoreMatch::None, ignore = IgnoreMatch::None, git = IgnoreMatch::None,
              exclude = IgnoreMatch::None;
  bool saw_git = false;
  const IgnoreStack* work_tree_top = nullptr;
  for (const IgnoreStack* s = this; s != nullptr; s = s->parent_.get()) {
    if (s->prefix_length_ > entry_path.size()) continue;
    const std::string_view relative = entry_path.substr(s->prefix_length_);
    if (custom == IgnoreMatch::None) custom = s->custom_.matched(relative, is_dir);
    if (ignore == IgnoreMatch::None) ignore = s->ignore_.matched(relative, is_dir);
    if (any_git_ && !saw_git) {
      if (git == IgnoreMatch::None) git = s->git_.matched(relative, is_dir);
      if (exclude == IgnoreMatch::None) exclude = s->exclude_.matched(relative, is_dir);
    }
    if (s->has_git_ && work_tree_top == nullptr) work_tree_top = s;
    saw_git = saw_git || s->has_git_;
  }
  for (IgnoreMatch m : {custom, ignore, git, exclude}) {
    if (m != IgnoreMatch::None) return m;
  }
  if (any_git_ && work_tree_top != nullptr && global_ && !global_->empty()) {
    return global_->matched(entry_path.substr(work_tree_top->prefix_length_), is_dir);
  }
  return IgnoreMatch::None;
}

}  // namespace kolma::atlas
