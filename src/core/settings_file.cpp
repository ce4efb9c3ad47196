/*
 * Reads one project settings file and returns its whole contents as UTF-8 text, or a display
 * message saying why it cannot be used. The project root is resolved through its links and the
 * requested path is made absolute. ProjectFiles then opens and reads the file under the read
 * permits and the size cap. Refusals keep their own text, except a size refusal, which is
 * reworded. The bytes are returned only after they pass the UTF-8 check.
 */
#include "core/settings_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/os_error.hpp"
#include "core/project_files.hpp"
#include "core/utf8.hpp"

namespace kolma::core {
namespace {

namespace fs = std::filesystem;

std::expected<fs::path, int> real_path(const fs::path& path) {
  // With a null buffer, realpath allocates the resolved name with malloc, and the unique_ptr frees
  // it on every return.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  // On failure realpath sets errno, for example ENOENT when the root does not exist. That code
  // becomes the error.
  if (!resolved) return std::unexpected(errno);
  return fs::path(resolved.get());
}

}  // namespace

std::expected<std::string, std::string> read_settings_file(const fs::path& path, const fs::path& project_root,
                                                           const ReadPermit& permits) {
  auto os_error = [](int e) { return std::unexpected(os_error_text(e)); };
  // A NUL would silently cut the path short and name a different file.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
  // An empty root means the current directory.
  auto root = real_path(project_root.empty() ? fs::path(".") : project_root);
  if (!root) return os_error(root.error());
  std::error_code ec;
  // fs::absolute only prefixes the current directory and does not follow links.
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return os_error(ec.value());

  auto bytes = ProjectFiles(*root, permits).read(absolute, {.max_bytes = kMaxSettingsFileBytes});
  if (!bytes) {
    // ProjectFiles reports an oversized file as the system error EFBIG; here that error is
    // reworded to name the byte limit.
    if (bytes.error() == FileRefusal::system(EFBIG)) {
      return std::unexpected("file is larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes");
    }
    return std::unexpected(bytes.error().text());
  }
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

}  // namespace kolma::core
