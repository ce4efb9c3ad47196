#include "firewall/file_text.hpp"

#include "core/file_read.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace kolma::firewall {

std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto os_error = [](int e) { return std::unexpected(core::os_error_text(e)); };
  // A NUL would silently cut the path short and name a different file.
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
  auto read = core::read_file(path);
  if (!read) return os_error(read.error());
  std::string data = std::move(*read);
  if (!core::is_valid_utf8(data)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return data;
}

}  // namespace kolma::firewall
