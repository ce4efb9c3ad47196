#include "atlas/security_filter.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "atlas/scanner/glob.hpp"
#include "atlas/scanner/path_parts.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool is_file_allowed(const core::SecurityConfig& security, const std::filesystem::path& canonical_root,
                     const std::filesystem::path& path) {
  const PathParts root = PathParts::of(canonical_root);
  const std::string& given = path.native();
  const PathParts full = (!given.empty() && given.front() == '/') ? PathParts::of(path)
                                                                   : root.joined(PathParts::of(path));
  const std::optional<PathParts> below = full.below(root);
  const PathParts& relative = below ? *below : full;

  for (const std::string& component : relative.parts) {
    if (component == "..") continue;
    if (contains(security.denied_directories, core::lossy_utf8(component))) return false;
  }

  const std::optional<std::string_view> raw_name = relative.file_name();
  std::string_view extension = raw_name ? file_extension(*raw_name) : std::string_view{};
  if (!core::is_valid_utf8(extension)) extension = {};
  if (contains(security.denied_extensions, extension)) return false;
  if (security.strict_mode && !security.allowed_extensions.empty() &&
      !contains(security.allowed_extensions, extension)) {
    return false;
  }

  if (security.denied_file_patterns.empty()) return true;
  const std::u32string text = decode_utf8(relative.lossy_text());
  const std::u32string name =
      (raw_name && core::is_valid_utf8(*raw_name)) ? decode_utf8(*raw_name) : std::u32string{};
  for (const std::string& pattern : security.denied_file_patterns) {
    auto glob = Glob::compile(pattern);
    if (!glob) {
      KLOG(log::Level::Warn, "kolma_atlas", "Invalid denied_file_pattern; failing closed",
           log::str("pattern", pattern), log::display("error", glob.error().to_string()));
      return false;
    }
    if (glob->matches(std::u32string_view(text)) || glob->matches(std::u32string_view(name))) return false;
  }
  return true;
}

}  // namespace kolma::atlas
