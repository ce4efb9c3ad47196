#include "atlas/storage/longest_value.hpp"

#include <limits>

namespace kolma::atlas::storage {

namespace {

// One source byte reaches one row at most about a dozen times: a decorator
// line "@a.get" gives three tags, stored as a JSON list and again in the
// search text; a pydantic field "x: a" becomes a JSON object in its class's
// summary. Twice that leaves room for what a row joins besides.
constexpr std::size_t kBytesPerSourceByte = 32;
// Paths (up to PATH_MAX each, in several columns of a row), the digest and
// the fixed texts, whatever the file size.
constexpr std::size_t kFixedPart = std::size_t{1} << 20;
// SQLite takes its limits as an int.
constexpr std::size_t kMostSqliteTakes = static_cast<std::size_t>(std::numeric_limits<int>::max());

}  // namespace

std::size_t longest_stored_value(std::size_t max_file_size) {
  if (max_file_size > (kMostSqliteTakes - kFixedPart) / kBytesPerSourceByte) return kMostSqliteTakes;
  return max_file_size * kBytesPerSourceByte + kFixedPart;
}

}  // namespace kolma::atlas::storage
