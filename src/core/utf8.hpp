// UTF-8 helpers for bytes that come from the file system or the environment.
#pragma once

#include <string>
#include <string_view>

namespace kolma::core {

// The bytes with each invalid sequence replaced by U+FFFD (maximal subparts).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace kolma::core
