// What heap allocations really take, for memory the system bounds (the
// ignore rules one walk holds): glibc's malloc gives each allocation a word
// of header and rounds it up to 16 bytes, 32 at least, so a short rule's few
// heap bytes take a chunk of 32; counted at the size asked for, a file of
// short rules would hold a tenth more than its count says.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace kolma::core {

constexpr std::size_t heap_chunk_bytes(std::size_t requested) {
  return requested == 0 ? 0 : std::max<std::size_t>(32, (requested + 8 + 15) & ~std::size_t{15});
}

// Nothing while the string is short enough to live inside the object.
inline std::size_t heap_bytes_of(const std::string& s) {
  return s.capacity() > std::string().capacity() ? heap_chunk_bytes(s.capacity() + 1) : 0;
}

template <class T>
std::size_t heap_bytes_of(const std::vector<T>& v) {
  return heap_chunk_bytes(v.capacity() * sizeof(T));
}

}  // namespace kolma::core
