/*
 * Turns each byte into two lowercase hex digits, high nibble first, so the output is twice the
 * input length.
 */
#pragma once

#include <cstddef>
#include <string>

namespace kolma::core {

// Lowercase hexadecimal text of a digest.
inline std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // A byte such as 0xA5 gives 'a' then '5'.
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

}  // namespace kolma::core
