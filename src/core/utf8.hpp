// UTF-8 helpers for bytes that come from the file system or the environment.
#pragma once

#include <string>
#include <string_view>

namespace kolma::core {

// The bytes with each invalid sequence replaced by U+FFFD (maximal subparts).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The text after its UTF-8 byte-order mark, when it opens with one.
inline std::string_view without_utf8_bom(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

}  // namespace kolma::core
