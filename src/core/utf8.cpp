/*
 * Checks and repairs UTF-8 using one rule for lead bytes. Bytes C2–DF, E0–EF and F0–F4 start
 * sequences of two, three and four bytes. A few leads narrow the range of the second byte, which
 * rules out overlong forms, surrogates and code points above U+10FFFF. lossy_utf8 copies the input
 * and replaces each ill-formed piece with U+FFFD. is_valid_utf8 only reports whether the whole
 * input is well formed.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kolma::core {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    std::size_t len = 0;
    // E0 needs a second byte of A0 or more (no overlong forms), ED at most 9F (no surrogates), F0
    // at least 90 (no overlong forms), and F4 at most 8F (nothing past U+10FFFF).
    uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    // Bytes 80–C1 and F5–FF never start a sequence, so each becomes its own U+FFFD.
    if (len == 0) { out += kReplacement; ++i; continue; }
    // Maximal-subpart replacement: one U+FFFD for the longest valid prefix.
    std::size_t j = 1;
    // This loop also stops at the end of the input, so a sequence cut short at the end counts as a
    // prefix.
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = p[i + j];
      uint32_t l = (j == 1) ? lo : 0x80, h = (j == 1) ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    // For E2 82 41, j stops at 2. E2 82 becomes one U+FFFD, and 41 is then read again as ASCII.
    if (j == len) { out.append(s.substr(i, len)); i += len; }
    else { out += kReplacement; i += j; }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  // Runs on every source file of a scan: ASCII is skipped eight bytes at a
  // time, and nothing is allocated.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      // memcpy reads eight bytes without any alignment requirement, and the mask tests the high
      // bit of each byte at once.
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else return false;
    // A multi-byte sequence that runs past the end is invalid.
    if (i + len > n) return false;
    // Only the second byte uses the narrowed range. Later bytes must lie in 80–BF.
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t j = 2; j < len; ++j) {
      if (p[i + j] < 0x80 || p[i + j] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace kolma::core
