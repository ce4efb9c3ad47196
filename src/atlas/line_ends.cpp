#include "atlas/line_ends.hpp"

#include <cstdint>
#include <cstring>

namespace kolma::atlas {

namespace {

// Number of `byte` bytes in [begin, end), eight bytes at a time.
std::size_t count_byte(const char* begin, const char* end, char byte) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::size_t count = 0;
  while (end - begin >= 8) {
    uint64_t word;
    std::memcpy(&word, begin, 8);
    const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(byte));  // zero bytes where `byte` was
    const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // One 0x80 bit per matching byte; shifting them down to 1 and
    // multiplying adds the eight bytes up in the top byte, without a
    // popcount instruction the baseline x86-64 target may not have.
    count += static_cast<std::size_t>(((zero >> 7) * kOnes) >> 56);
    begin += 8;
  }
  for (; begin < end; ++begin) count += (*begin == byte);
  return count;
}

bool has_zero_byte(uint64_t x) { return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0; }

}  // namespace

const char* find_line_end(const char* begin, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  // Eight bytes at a time until a word holds either byte.
  while (end - begin >= 8) {
    uint64_t word;
    std::memcpy(&word, begin, 8);
    if (has_zero_byte(word ^ (kOnes * '\n')) || has_zero_byte(word ^ (kOnes * '\r'))) break;
    begin += 8;
  }
  while (begin < end && !is_line_end_byte(*begin)) ++begin;
  return begin;
}

std::size_t count_line_ends(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  std::size_t count = count_byte(begin, end, '\n');
  // Most files hold no "\r" at all: one memchr says so.
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\r', end - p))) != nullptr; ++p) {
    if (p + 1 == end || p[1] != '\n') ++count;
  }
  return count;
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  return count_line_ends(text) + (is_line_end_byte(text.back()) ? 0 : 1);
}

}  // namespace kolma::atlas
