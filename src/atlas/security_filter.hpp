// The security filter: whether the engine may read or report a file at all,
// judged from its path alone by the configuration's `security` section. It
// reads neither the file nor its metadata, so it also judges paths that do
// not exist.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/scanner/glob.hpp"
#include "atlas/scanner/path_parts.hpp"
#include "atlas/scanner/walk_limits.hpp"
#include "core/config.hpp"
#include "core/settings_file.hpp"

namespace kolma::atlas {

// What every filter denies whatever the project's `[security]` section says:
// files that are never Python source and that no code index needs (keys,
// certificates, environment files). A cloned project's config is untrusted
// input, so it cannot take these off. The other defaults (`secrets`,
// `private`, `*password*`, ...) stay replaceable: real packages use those
// names for source.
struct SecurityFloor {
  static constexpr std::array<std::string_view, 7> kDeniedExtensions = {"pem", "key", "crt", "p12",
                                                                       "pfx", "jks", "keystore"};
  static constexpr std::array<std::string_view, 1> kDeniedDirectories = {".ssh"};
  static constexpr std::array<std::string_view, 6> kDeniedFilePatterns = {".env",      ".env.*",  "*.secret",
                                                                         "*.secrets", "id_rsa*", "id_ed25519*"};
};

// The replaceable defaults that `configured` leaves out, as display text
// ("denied_directories: secrets, private; denied_file_patterns: *password*"),
// or empty when it keeps them all. Names only defaults, never a file.
std::string dropped_security_defaults(const core::SecurityConfig& configured);

// The filter of one configuration and project root, its patterns compiled
// once: it is asked about every file of every walk.
//
// `path` is absolute or relative to the root. The root is removed first
// (textually, `..` left unresolved), so only the components below it are
// judged; a path outside the root is judged on all its components. The
// floor above joins the configured lists. In
// order, a path is denied when:
//   - a component, the file name included, is a denied directory name;
//   - its extension is denied;
//   - strict mode is on, the allowed list is not empty and its extension is
//     not in it;
//   - a denied file pattern matches the relative path text or the file name.
// A denied file pattern that does not compile denies (logging a WARN each
// time it is reached), so a broken configuration fails closed. All
// comparisons are case-sensitive.
class SecurityFilter {
 public:
  SecurityFilter(core::SecurityConfig security, std::filesystem::path canonical_root);

  // Each denied file pattern tried is charged to `limits` (by default those
  // of the walk running on this thread: the filter is also asked as the
  // file gate's permit): a long list of patterns against a long path costs
  // their lengths multiplied. Once they are spent the path is denied, which
  // the caller must not trust. Outside any walk, Ctrl-C alone bounds a call
  // that has much matching to do: it is denied, and the interrupt kept for
  // the caller's next look (see interrupt_check.hpp).
  bool allows(const std::filesystem::path& path, WalkLimits* limits = nullptr) const;

  const std::filesystem::path& root() const { return root_; }

  // `allows`, as the settings reader asks it; valid while this filter lives.
  core::ReadPermit read_permit() const {
    return [this](const std::filesystem::path& path) { return allows(path); };
  }

 private:
  core::SecurityConfig security_;
  std::filesystem::path root_;
  PathParts root_parts_;
  // One per denied file pattern, in order.
  std::vector<std::expected<Glob, GlobError>> patterns_;
};

// The same verdict for a single question; it compiles the patterns for this
// call alone. The engine keeps a compiled `SecurityFilter` for its walks.
bool is_file_allowed(const core::SecurityConfig& security, const std::filesystem::path& canonical_root,
                     const std::filesystem::path& path);

}  // namespace kolma::atlas
