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

  // Whether `below` finds `PathParts::of(text)` below this path, found
  // without splitting the text into strings.
  bool leads(std::string_view text) const;

  // This path followed by `other`'s components.
  PathParts joined(const PathParts& other) const;

  // The components joined by `/`, with a leading `/` when absolute; invalid
  // UTF-8 replaced by U+FFFD.
  std::string lossy_text() const;

  // The last component unless it is `..`; nothing for a path without one.
  std::optional<std::string_view> file_name() const;
};

// Calls `visit(component)` for each component `PathParts::of` keeps, in
// order, without copying any; stops early when `visit` returns false.
template <class Visit>
void for_each_part(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != "." && !visit(part)) return;
    start = end + 1;
  }
}

// The text after the last `.` of a file name, or empty when there is no `.`
// or the only one starts the name (`.env` has no extension).
std::string_view file_extension(std::string_view file_name);

}  // namespace kolma::atlas
