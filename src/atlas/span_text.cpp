#include "atlas/span_text.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "atlas/scanner/wildcard.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {

namespace fs = std::filesystem;

std::optional<fs::path> below_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const fs::path& part : root) {
    if (part.empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  fs::path out;
  for (; p != path.end(); ++p) out /= *p;
  return out;
}

namespace {

// The White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of the UTF-8 sequence a lead byte starts (1 for anything else).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Walk by characters from the front, then from the back; the text comes
  // from Python str, so it is valid UTF-8.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[begin])), text.size() - begin);
    const std::u32string c = decode_utf8(text.substr(begin, len));
    if (c.size() != 1 || !is_white_space(c[0])) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::u32string c = decode_utf8(text.substr(start, end - start));
    if (c.size() != 1 || !is_white_space(c[0])) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // ASCII is by far the common case and needs no table.
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char ch : text) out.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch);
    return out;
  }
  for (char32_t c : decode_utf8(text)) {
    if (c == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    const utf8proc_int32_t lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(c));
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(lower, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kolma::atlas
