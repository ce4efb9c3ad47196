#include "atlas/storage/like_pattern.hpp"

#include <cstdint>
#include <cstring>

namespace kolma::atlas::storage {

namespace {

enum class Outcome { Match, NoMatch, NoWildcardMatch };

constexpr uint32_t kMatchAll = '%';
constexpr uint32_t kMatchOne = '_';

// The payload bits a lead byte (0xC0 and up) contributes; bytes past the
// four-byte range still start a sequence, as they do for SQLite.
constexpr uint32_t lead_bits(uint32_t byte) {
  if (byte < 0xE0) return byte - 0xC0;
  if (byte < 0xF0) return byte - 0xE0;
  if (byte < 0xF8) return byte - 0xF0;
  if (byte < 0xFC) return byte - 0xF8;
  if (byte < 0xFE) return byte - 0xFC;
  return 0;
}

// One character the way SQLite decodes it: a lead byte takes every
// continuation byte after it, however many; a stray continuation byte is a
// character of its own; overlong forms, surrogates and U+FFFE/U+FFFF become
// U+FFFD. Only a real NUL byte reads as 0 (the end). Advances past it.
uint32_t read_char(const unsigned char*& p) {
  uint32_t c = *p++;
  if (c < 0xC0) return c;
  c = lead_bits(c);
  while ((*p & 0xC0) == 0x80) c = (c << 6) + (*p++ & 0x3F);
  if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  return c;
}

constexpr uint32_t ascii_lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
constexpr uint32_t ascii_upper(uint32_t c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// NoWildcardMatch means no later start can succeed either, which lets every
// enclosing "%" give up at once instead of retrying (the same pruning
// SQLite does, so pathological patterns cost here what they cost there).
Outcome compare(const unsigned char* pattern, const unsigned char* text) {
  uint32_t c = 0;
  while ((c = read_char(pattern)) != 0) {
    if (c == kMatchAll) {
      // A run of "%" and "_" collapses; each "_" still takes one character.
      while ((c = read_char(pattern)) == kMatchAll || c == kMatchOne) {
        if (c == kMatchOne && read_char(text) == 0) return Outcome::NoWildcardMatch;
      }
      if (c == 0) return Outcome::Match;
      if (c < 0x80) {
        const char stop[3] = {static_cast<char>(ascii_upper(c)), static_cast<char>(ascii_lower(c)), 0};
        for (;;) {
          text += std::strcspn(reinterpret_cast<const char*>(text), stop);
          if (*text == 0) break;
          ++text;
          const Outcome inner = compare(pattern, text);
          if (inner != Outcome::NoMatch) return inner;
        }
      } else {
        uint32_t c2 = 0;
        while ((c2 = read_char(text)) != 0) {
          if (c2 != c) continue;
          const Outcome inner = compare(pattern, text);
          if (inner != Outcome::NoMatch) return inner;
        }
      }
      return Outcome::NoWildcardMatch;
    }
    const uint32_t c2 = read_char(text);
    if (c == c2) continue;
    if (c < 0x80 && c2 < 0x80 && ascii_lower(c) == ascii_lower(c2)) continue;
    if (c == kMatchOne && c2 != 0) continue;
    return Outcome::NoMatch;
  }
  return *text == 0 ? Outcome::Match : Outcome::NoMatch;
}

}  // namespace

bool like_matches(const char* pattern, const char* text) {
  return compare(reinterpret_cast<const unsigned char*>(pattern), reinterpret_cast<const unsigned char*>(text)) ==
         Outcome::Match;
}

}  // namespace kolma::atlas::storage
