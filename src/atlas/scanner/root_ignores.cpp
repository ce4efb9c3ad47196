#include "atlas/scanner/root_ignores.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "atlas/error.hpp"
#include "atlas/scanner/file_bytes.hpp"
#include "atlas/scanner/git_excludes.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"

namespace kolma::atlas {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kolma_atlas::scanner::walker";

// An ignore file above the root that cannot be read (see ignore_stack.hpp).
// Every walk meets it again, and the staleness gate walks before each query:
// the first time this process passes a file over (for a given error) is a
// WARN, every later time Debug, so a long session is told once rather than on
// every query. Only a WARN that is written counts: one that came before
// logging was set up is given again.
void log_passed_over(const UnknownIgnoreRules& unread) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, int>> warned;
  const fs::path& file = unread.file.value_or(fs::path());
  bool first = false;
  if (log::enabled(log::Level::Warn, kTarget)) {
    const std::lock_guard lock(mutex);
    first = warned.emplace(file.native(), unread.error).second;
  }
  KLOG(first ? log::Level::Warn : log::Level::Debug, kTarget,
       "Passing over an ignore file above the project root that cannot be read; its rules are not applied",
       log::display("file", path_to_display(file)), log::display("error", core::os_error_text(unread.error)));
}

}  // namespace

IgnoreChain root_ignores(const fs::path& root, const core::ProjectFiles* project, WalkLimits* limits,
                         std::uint64_t held_before) {
  auto global = std::make_shared<Gitignore>();
  const auto global_file = global_git_excludes_file();
  if (!global_file) return std::unexpected(UnknownIgnoreRules{std::nullopt, global_file.error()});
  if (*global_file) {
    // The user's own file, outside the project: unreadable, it has no rules;
    // past a bound of the walk's, it fails the walk as any ignore file does.
    const std::uint64_t room = kMaxHeldRuleBytes - std::min(held_before, kMaxHeldRuleBytes);
    const bool was_stopped = limits != nullptr && limits->stopped();
    auto rules = Gitignore::load(**global_file, nullptr, limits, room);
    if (limits != nullptr && limits->stopped()) {
      note_read_cut_short(limits, was_stopped, FilePlace::at(**global_file));
      return std::unexpected(UnknownIgnoreRules::stopped());
    }
    if (rules) {
      *global = std::move(*rules);
    } else if (auto unread = UnknownIgnoreRules::of_file(**global_file, rules.error()); unread.past_bound()) {
      return std::unexpected(std::move(unread));
    } else if (core::out_of_descriptors(rules.error())) {
      return std::unexpected(UnknownIgnoreRules{std::nullopt, rules.error()});
    }
  }
  const std::uint64_t held = held_before + global->held_bytes();
  return IgnoreStack::for_root(root, std::move(global), project, log_passed_over, limits, held);
}

}  // namespace kolma::atlas
