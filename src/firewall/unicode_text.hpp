// Character-level helpers for the firewall's texts. Every input is valid
// UTF-8 (Python str, libyaml output, or files checked on reading). Case and
// white space follow the index's own rules (core/unicode_text.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::firewall {

// The Unicode scalar values of the text, in order.
std::u32string to_chars(std::string_view text);

}  // namespace kolma::firewall
