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

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Start of the character that ends just before `end`.
std::size_t previous_char_start(std::string_view text, std::size_t end) noexcept {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_white_space(decode_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_char_start(text, end);
    std::size_t probe = start;
    if (!is_unicode_white_space(decode_at(text, probe)) || probe != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::u32string to_chars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(decode_at(text, i));
  return out;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_at(text, i);
    if (c == 0x0130) {
      // The one unconditional mapping to more than one character. The
      // final-sigma rule is left out: its two forms have the same length and
      // match no ASCII letter, so no comparison can tell them apart.
      out += "i\xCC\x87";
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

}  // namespace kolma::firewall
