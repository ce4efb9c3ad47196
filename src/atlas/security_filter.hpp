// The security filter: whether the engine may read or report a file at all,
// judged from its path alone by the configuration's `security` section. It
// reads neither the file nor its metadata, so it also judges paths that do
// not exist.
#pragma once

#include <filesystem>

#include "core/config.hpp"

namespace kolma::atlas {

// `path` is absolute or relative to `canonical_root`. The root is removed
// first (textually, `..` left unresolved), so only the components below it
// are judged; a path outside the root is judged on all its components. In
// order, a path is denied when:
//   - a component, the file name included, is a denied directory name;
//   - its extension is denied;
//   - strict mode is on, the allowed list is not empty and its extension is
//     not in it;
//   - a denied file pattern matches the relative path text or the file name.
// A denied file pattern that does not compile denies (logging a WARN), so a
// broken configuration fails closed. All comparisons are case-sensitive.
bool is_file_allowed(const core::SecurityConfig& security, const std::filesystem::path& canonical_root,
                     const std::filesystem::path& path);

}  // namespace kolma::atlas
