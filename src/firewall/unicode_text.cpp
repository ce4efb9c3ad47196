#include "firewall/unicode_text.hpp"

#include <utf8proc.h>

namespace kolma::firewall {
namespace {

// Decodes the character starting at `i`; invalid bytes count as U+FFFD so a
// stray byte never stalls a loop.
char32_t decode_at(std::string_view text, std::size_t& i) noexcept {
  utf8proc_int32_t c = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                            static_cast<utf8proc_ssize_t>(text.size() - i), &c);
  if (n <= 0) {
    i += 1;
    return U'\uFFFD';
  }
  i += static_cast<std::size_t>(n);
  return static_cast<char32_t>(c);
}

}  // namespace

std::u32string to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(decode_at(text, i));
  return out;
}

}  // namespace kolma::firewall
