/*
 * Builds the verdict on whether a path may be read or reported. The constructor merges the floor,
 * which cannot be removed, into the configured deny lists and compiles each denied file pattern
 * once. allows then checks the path's components, its extension, the strict-mode allow list and
 * finally the patterns, stopping at the first denial. dropped_security_defaults compares a
 * configuration with a default-constructed one, and is_file_allowed builds a throwaway filter for
 * a single question.
 */
#include "atlas/security_filter.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Appends only the floor entries the list lacks, after the configured ones. Merging twice
// therefore adds nothing the second time.
template <std::size_t N>
void add_missing(std::vector<std::string>& list, const std::array<std::string_view, N>& floor) {
  for (std::string_view entry : floor) {
    if (!contains(list, entry)) list.emplace_back(entry);
  }
}

core::SecurityConfig with_floor(core::SecurityConfig security) {
  add_missing(security.denied_extensions, SecurityFloor::kDeniedExtensions);
  add_missing(security.denied_directories, SecurityFloor::kDeniedDirectories);
  add_missing(security.denied_file_patterns, SecurityFloor::kDeniedFilePatterns);
  return security;
}

// The entries of `defaults` that neither `configured` nor the floor holds.
template <std::size_t N>
std::string dropped(const std::vector<std::string>& defaults, const std::vector<std::string>& configured,
                    const std::array<std::string_view, N>& floor) {
  std::string out;
  for (const std::string& entry : defaults) {
    // Floor entries are never reported because with_floor puts them back. For example, defaults
    // {a, b}, configured {a} and an empty floor give "b".
    if (contains(configured, entry) || contains(floor, entry)) continue;
    if (!out.empty()) out += ", ";
    out += entry;
  }
  return out;
}

// Most names are ASCII; only the others pay for the full check.
bool is_valid_utf8(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
         core::is_valid_utf8(text);
}

// Compared as lossily decoded text, as the configuration's names are UTF-8.
bool is_denied_directory(const std::vector<std::string>& denied, std::string_view component) {
  return is_valid_utf8(component) ? contains(denied, component) : contains(denied, core::lossy_utf8(component));
}

}  // namespace

std::string dropped_security_defaults(const core::SecurityConfig& configured) {
  const core::SecurityConfig defaults;
  std::string out;
  auto add = [&out](std::string_view key, const std::string& entries) {
    // A key with nothing dropped is left out, so a configuration that keeps every default yields
    // an empty string.
    if (entries.empty()) return;
    if (!out.empty()) out += "; ";
    out.append(key).append(": ").append(entries);
  };
  add("denied_directories",
      dropped(defaults.denied_directories, configured.denied_directories, SecurityFloor::kDeniedDirectories));
  add("denied_extensions",
      dropped(defaults.denied_extensions, configured.denied_extensions, SecurityFloor::kDeniedExtensions));
  add("denied_file_patterns",
      dropped(defaults.denied_file_patterns, configured.denied_file_patterns, SecurityFloor::kDeniedFilePatterns));
  return out;
}

// root_parts_ is built from root_ after the move, which relies on root_ being declared before
// root_parts_.
SecurityFilter::SecurityFilter(core::SecurityConfig security, std::filesystem::path canonical_root)
    : security_(with_floor(std::move(security))),
      root_(std::move(canonical_root)),
      root_parts_(PathParts::of(root_)) {
  patterns_.reserve(security_.denied_file_patterns.size());
  // A pattern that fails to compile is stored as an error in its slot, so index i still names
  // denied_file_patterns[i] when allows logs it.
  for (const std::string& pattern : security_.denied_file_patterns) patterns_.push_back(Glob::compile(pattern));
}


bool SecurityFilter::allows(const std::filesystem::path& path, WalkLimits* limits) const {
  // A relative path is taken below the root, so all of it is judged; an
  // absolute one loses the root's components when they lead it, and is
  // otherwise judged whole, its leading `/` kept.
  const std::string& given = path.native();
  const bool absolute = !given.empty() && given.front() == '/';
  const bool below_root = !absolute || root_parts_.leads(given);
  // skip counts the root's leading components to pass over; it is 0 for a relative path or an
  // absolute one outside the root, which then keeps its leading slash.
  std::size_t skip = absolute && below_root ? root_parts_.parts.size() : 0;
  const bool keep_slash = !below_root;

  bool denied = false;
  std::optional<std::string_view> last;
  std::size_t relative_start = std::string::npos;  // where the judged components start in `given`
  for_each_part(given, [&](std::string_view component) {
    if (skip > 0) {
      --skip;
      return true;
    }
    // Records the byte offset of the first judged component, so the pattern text below is rebuilt
    // from there without the root.
    if (relative_start == std::string::npos) relative_start = static_cast<std::size_t>(component.data() - given.data());
    last = component;
    // `..` is never compared as a directory name, and it leaves raw_name empty below.
    if (component == "..") return true;
    denied = is_denied_directory(security_.denied_directories, component);
    // The false return has to end the walk over components, since a later component would
    // overwrite denied.
    return !denied;
  });
  if (denied) return false;

  const std::optional<std::string_view> raw_name = (last && *last != "..") ? last : std::nullopt;
  std::string_view extension = raw_name ? file_extension(*raw_name) : std::string_view{};
  // An extension that is not UTF-8 is treated as none, so only an empty entry in the lists can
  // match it.
  if (!is_valid_utf8(extension)) extension = {};
  if (contains(security_.denied_extensions, extension)) return false;
  // In strict mode an empty allowed list disables this check instead of denying every file.
  if (security_.strict_mode && !security_.allowed_extensions.empty() &&
      !contains(security_.allowed_extensions, extension)) {
    return false;
  }

  // With no patterns to try, the relative text is never built.
  if (patterns_.empty()) return true;
  // The judged components joined by `/`: patterns see neither empty nor `.`
  // components.
  std::string relative;
  relative.reserve(given.size() + 1);
  if (keep_slash) relative.push_back('/');
  if (relative_start != std::string::npos) {
    bool first = true;
    for_each_part(std::string_view(given).substr(relative_start), [&](std::string_view component) {
      if (!first) relative.push_back('/');
      first = false;
      relative.append(component);
      return true;
    });
  }
  MatchText text(relative);
  MatchText name((raw_name && is_valid_utf8(*raw_name)) ? *raw_name : std::string_view{});
  // Made only once a call has had much matching to do: an ordinary path
  // costs nothing for it.
  std::optional<WalkLimits> own;
  std::uint64_t unmetered = 0;
  // With no budget from the caller, this falls back to the thread's current walk limits, which may
  // also be absent.
  if (limits == nullptr) limits = WalkLimits::current();
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    const auto& glob = patterns_[i];
    if (glob) {
      const std::uint64_t cost = glob->match_cost(text.bytes().size()) + glob->match_cost(name.bytes().size());
      // Outside any walk, costs build up unmetered until they reach one look's worth of units.
      // Only then is a local budget made, and the cost that crossed the threshold is charged to
      // it.
      if (limits == nullptr && (unmetered += cost) >= WalkLimits::kUnitsPerLook) {
        limits = &own.emplace("while checking a path against the security configuration");
      }
      if (limits != nullptr && !limits->spend(cost)) return false;
    }
    // A pattern that did not compile denies the path and logs a warning every time it is reached.
    if (!glob) {
      KLOG(log::Level::Warn, "kolma_atlas", "Invalid denied_file_pattern; failing closed",
           log::str("pattern", security_.denied_file_patterns[i]), log::display("error", glob.error().to_string()));
      return false;
    }
    // A match on either the judged path text or the bare file name denies the path, so a name
    // pattern catches the file in any directory.
    if (glob->matches(text) || glob->matches(name)) return false;
  }
  return true;
}

bool is_file_allowed(const core::SecurityConfig& security, const std::filesystem::path& canonical_root,
                     const std::filesystem::path& path) {
  return SecurityFilter(security, canonical_root).allows(path);
}

}  // namespace kolma::atlas
