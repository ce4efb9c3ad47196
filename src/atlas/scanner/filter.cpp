#include "atlas/scanner/filter.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "atlas/scanner/file_bytes.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {
namespace {

constexpr std::string_view kTarget = "kolma_atlas::scanner::filter";

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view line) {
  std::size_t begin = line.size(), end = 0;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
  for (std::size_t i = 0; i < line.size();) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(line.size() - i), &c);
    if (len <= 0) break;  // cannot happen on valid text
    if (!is_unicode_space(static_cast<char32_t>(c))) {
      if (begin == line.size()) begin = i;
      end = i + static_cast<std::size_t>(len);
    }
    i += static_cast<std::size_t>(len);
  }
  return begin < end ? line.substr(begin, end - begin) : std::string_view{};
}

}  // namespace

IgnoreFilter::IgnoreFilter(const std::filesystem::path& project_root,
                           const std::vector<std::string>& ignore_patterns, const core::ProjectFiles* project)
    : root_(PathParts::of(project_root)), kolmaignore_(project_root / ".kolmaignore") {
  const std::filesystem::path& file = kolmaignore_;
  // The file is the repository's to size: reading it is charged to the walk
  // that builds this filter, or heeds Ctrl-C alone.
  std::optional<WalkLimits> own;
  WalkLimits* limits = WalkLimits::current();
  if (limits == nullptr) limits = &own.emplace("while reading the project's .kolmaignore");
  const bool was_stopped = limits->stopped();
  const FileBytes read = read_file_bytes(file, project, limits);
  if (limits->stopped()) rules_error_ = UnknownIgnoreRules::stopped();
  else if (read.failed()) rules_error_ = UnknownIgnoreRules::of_file(file, read.error);
  if (read.bytes && core::is_valid_utf8(*read.bytes)) {
    // The same file is read as gitignore rules too, from after a byte-order
    // mark: its first glob is the same rule there and here.
    std::string_view rest = core::without_utf8_bom(*read.bytes);
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!limits->spend(kUnitsPerRuleLine + kUnitsPerRuleByte * line.size())) {
        rules_error_ = UnknownIgnoreRules::stopped();
        break;
      }
      // A NUL ends the line's glob as it ends the gitignore rule of the
      // same line.
      line = trim(line.substr(0, line.find('\0')));
      if (line.empty() || line.front() == '#') continue;
      auto glob = Glob::compile(line);
      if (!glob) continue;
      // Asked before anything grows: the bound holds at the peak.
      const std::uint64_t heap = glob->heap_bytes();
      if (patterns_.capacity_bytes_after_push() + pattern_heap_bytes_ + heap > kMaxHeldRuleBytes) {
        // Its patterns are unknown past here, as for a file that cannot be read.
        rules_error_ = UnknownIgnoreRules::too_many_rules(file);
        patterns_ = {};
        pattern_heap_bytes_ = 0;
        break;
      }
      pattern_heap_bytes_ += heap;
      patterns_.push_back(std::move(*glob));
    }
  }
  note_read_cut_short(limits, was_stopped, FilePlace::at(file));
  // Configured patterns are taken exactly as written: no trimming, no comments.
  for (const std::string& pattern : ignore_patterns) {
    if (auto glob = Glob::compile(pattern)) {
      pattern_heap_bytes_ += glob->heap_bytes();
      patterns_.push_back(std::move(*glob));
    }
  }
  for (std::string_view name : kDefaultIgnoredDirs) {
    if (name.find('*') == std::string_view::npos) continue;
    if (auto glob = Glob::compile(name)) default_dir_globs_.push_back(std::move(*glob));
  }
  KLOG(log::Level::Debug, kTarget, "Initialized ignore filter", log::u64("default_dirs", kDefaultIgnoredDirs.size()),
       log::u64("custom_patterns", patterns_.size()));
}

// The names are ASCII, so comparing a component's raw bytes gives what
// comparing its lossily decoded text would.
bool IgnoreFilter::is_default_dir(std::string_view component) const {
  for (std::string_view name : kDefaultIgnoredDirs) {
    if (component == name) return true;
  }
  for (const Glob& glob : default_dir_globs_) {
    if (glob.matches(component)) return true;
  }
  return false;
}

bool IgnoreFilter::is_ignored(const std::filesystem::path& path, WalkLimits* limits) const {
  const std::string& text = path.native();
  const bool below_root = root_.leads(text);
  std::size_t skip = below_root ? root_.parts.size() : 0;
  // The path below the root, from the `/` that follows the root: the
  // directories above the root are not the project's, so neither a built-in
  // name nor a pattern is matched against them (`*tests*` must not empty a
  // project that lies in `/srv/tests-area`), while `*/generated/*` still
  // meets a `generated` directory at the top of the project.
  std::string_view below = below_root ? std::string_view{} : std::string_view(text);
  bool ignored = false;
  std::string_view last;
  for_each_part(text, [&](std::string_view component) {
    last = component;
    if (skip > 0) {
      --skip;
      return true;
    }
    if (below.empty()) below = std::string_view(text).substr(static_cast<std::size_t>(component.data() - text.data()) - 1);
    if (component == "..") return true;
    ignored = is_default_dir(component);
    return !ignored;
  });
  if (ignored) return true;
  if (patterns_.empty()) return false;
  MatchText whole(below);
  MatchText file_name(last == ".." ? std::string_view{} : last);
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    const Glob& glob = patterns_[i];
    const std::uint64_t cost = glob.match_cost(whole.bytes().size()) + glob.match_cost(file_name.bytes().size());
    if (limits != nullptr && !limits->spend(cost)) {
      limits->note_spent_in(kolmaignore_, WalkLimits::Step::Matching);
      return true;
    }
    if (glob.matches(whole) || glob.matches(file_name)) return true;
  }
  return false;
}

}  // namespace kolma::atlas
