// A lexical view of paths shared by the ignore and security filters: the
// components as written, with empty and `.` components dropped (so `a//b/./c`
// and `a/b/c` agree) and `..` kept unresolved. Nothing here touches the file
// system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::atlas {

struct PathParts {
  bool absolute = false;
  std::vector<std::string> parts;  // raw bytes of each component

  static PathParts of(const std::filesystem::path& path);

  // The components below `root` when `root` is a leading run of whole
  // components of this path; nothing otherwise.
  std::optional<PathParts> below(const PathParts& root) const;

  // This path followed by `other`'s components.
  PathParts joined(const PathParts& other) const;

  // The components joined by `/`, with a leading `/` when absolute; invalid
  // UTF-8 replaced by U+FFFD.
  std::string lossy_text() const;

  // The last component unless it is `..`; nothing for a path without one.
  std::optional<std::string_view> file_name() const;
};

// The text after the last `.` of a file name, or empty when there is no `.`
// or the only one starts the name (`.env` has no extension).
std::string_view file_extension(std::string_view file_name);

}  // namespace kolma::atlas
