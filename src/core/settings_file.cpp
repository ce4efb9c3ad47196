#include "core/settings_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/opened_path.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace kolma::core {
namespace {

namespace fs = std::filesystem;

std::expected<std::string, int> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

bool is_within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

std::expected<std::string, std::string> read_settings_file(const fs::path& path, const fs::path& project_root,
                                                           const ReadPermit& permits) {
  auto os_error = [](int e) { return std::unexpected(os_error_text(e)); };
  // A NUL would silently cut the path short and name a different file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));

  // What was opened is judged, never the name: between a look at the name
  // and an open by name, a directory along it can be swapped for a link.
  auto opened = OpenedPath::open(path);
  if (!opened) return os_error(opened.error());
  auto where = opened->real_path();
  if (!where) return os_error(where.error());
  auto root = real_path(project_root.empty() ? fs::path(".") : project_root);
  if (!root) return os_error(root.error());
  if (!is_within(where->native(), *root)) {
    return std::unexpected(std::string("the path leads outside the project through a symbolic link"));
  }
  if (!permits(*where)) {
    return std::unexpected(std::string("the path leads to a file denied by the security configuration"));
  }
  auto bytes = opened->read({.max_bytes = kMaxSettingsFileBytes});
  if (!bytes) {
    if (bytes.error() == EFBIG) {
      return std::unexpected("file is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes");
    }
    return os_error(bytes.error());
  }
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

}  // namespace kolma::core
