// Unicode case and white space for texts that are valid UTF-8 (host strs,
// index rows): the rules name matching and trimming follow everywhere.
#pragma once

#include <string>
#include <string_view>

namespace kolma::core {

// The full lower-case mapping: each character through its own lower case,
// and capital I with dot above to "i" plus a combining dot above. Stops at
// the first invalid byte.
std::string lower_full(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without White_Space at either end. A stray invalid byte is kept,
// never trimmed.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace kolma::core
