// Character-level helpers for the firewall's texts. Every input is valid
// UTF-8 (Python str, libyaml output, or files checked on reading).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::firewall {

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text) noexcept;

// The Unicode scalar values of the text, in order.
std::u32string to_chars(std::string_view text);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view text) noexcept;

// The full lower-case mapping: every character maps through its own lower
// case, and capital I with dot above becomes "i" plus a combining dot.
std::string to_lower_full(std::string_view text);

}  // namespace kolma::firewall
