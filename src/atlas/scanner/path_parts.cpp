/*
 * Splits a path's native text at each `/` into its written components, then compares, joins and
 * renders those lists without touching the file system. `for_each_part` drops the same empty and
 * `.` components as `of`, which lets `leads` answer as `below` would.
 */
#include "atlas/scanner/path_parts.hpp"

#include "core/utf8.hpp"

namespace kolma::atlas {

PathParts PathParts::of(const std::filesystem::path& path) {
  PathParts out;
  const std::string& text = path.native();
  out.absolute = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  // This loop runs once more after the last `/`, so the final component is kept. For `/a//b/`, the
  // parts are `a` and `b`, and `absolute` is set.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") out.parts.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// Components are compared whole, so `/ab/c` is not below `/a`.
std::optional<PathParts> PathParts::below(const PathParts& root) const {
  if (absolute != root.absolute || root.parts.size() > parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < root.parts.size(); ++i) {
    if (parts[i] != root.parts[i]) return std::nullopt;
  }
  PathParts out;
  out.parts.assign(parts.begin() + static_cast<std::ptrdiff_t>(root.parts.size()), parts.end());
  return out;
}

bool PathParts::leads(std::string_view text) const {
  if (absolute != (!text.empty() && text.front() == '/')) return false;
  if (parts.empty()) return true;
  std::size_t count = 0;
  // Stops once every component of this path has matched. For parts `a`,`b` and text `a/b/c`, count
  // reaches 2. A mismatch or a shorter text leaves count short.
  for_each_part(text, [&](std::string_view part) {
    if (part != parts[count]) return false;
    return ++count < parts.size();
  });
  return count == parts.size();
}

PathParts PathParts::joined(const PathParts& other) const {
  PathParts out = *this;
  out.parts.insert(out.parts.end(), other.parts.begin(), other.parts.end());
  return out;
}

std::string PathParts::lossy_text() const {
  std::string raw = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) raw += '/';
    raw += parts[i];
  }
  return core::lossy_utf8(raw);
}

std::optional<std::string_view> PathParts::file_name() const {
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string_view(parts.back());
}

std::string_view file_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // `..` is excluded because its last dot sits at 1, not 0. `name.` gives an empty extension.
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return {};
  return file_name.substr(dot + 1);
}

}  // namespace kolma::atlas
