#include "core/unicode_text.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace kolma::core {

std::string lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0) break;
    p += used;
    left -= used;
    // U+0130 is the one letter whose full lower case is two code points.
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  // Only the ends are decoded: forward from the front, and backward from
  // the back one character at a time (its start is the last byte that is
  // not a continuation byte).
  auto space_at = [&](std::size_t pos, std::size_t& used) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + pos,
                                                static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    used = n > 0 ? static_cast<std::size_t>(n) : 1;
    return n > 0 && is_white_space(static_cast<char32_t>(cp));
  };
  std::size_t begin = 0, used = 0;
  while (begin < text.size() && space_at(begin, used)) begin += used;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // A character cut short or a stray byte is kept, never trimmed.
    if (!space_at(start, used) || start + used != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kolma::core
