#include "core/settings_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/file_read.hpp"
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

std::expected<std::string, std::string> read_settings_file(const fs::path& path,
                                                           const std::optional<fs::path>& project_root) {
  auto os_error = [](int e) { return std::unexpected(os_error_text(e)); };
  // A NUL would silently cut the path short and name a different file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));

  fs::path target = path;
  ReadOptions options{.max_bytes = kMaxSettingsFileBytes};
  if (project_root) {
    auto resolved = real_path(path);
    if (!resolved) return os_error(resolved.error());
    auto root = real_path(project_root->empty() ? fs::path(".") : *project_root);
    if (!root) return os_error(root.error());
    if (!is_within(*resolved, *root)) {
      return std::unexpected(std::string("the path leads outside the project through a symbolic link"));
    }
    // Read what was judged: a link planted at the resolved place since is
    // refused rather than followed.
    target = std::move(*resolved);
    options.follow_last_link = false;
  }
  auto bytes = read_file(target, options);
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
