#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "core/block_vector.hpp"

using kolma::core::BlockVector;

TEST_CASE("core block vector: what it will hold is known before it grows, and nothing it holds ever moves") {
  constexpr std::size_t kBlock = BlockVector<std::string>::kBlockSize;
  BlockVector<std::string> values;
  std::vector<const std::string*> places;
  for (std::size_t i = 0; i < 3 * kBlock + 5; ++i) {
    const std::uint64_t foreseen = values.capacity_bytes_after_push();
    values.push_back(std::string(20, 'a') + std::to_string(i));
    REQUIRE(values.capacity_bytes() == foreseen);
    places.push_back(&values[i]);
  }
  CHECK(values.size() == 3 * kBlock + 5);
  for (std::size_t i = 0; i < values.size(); ++i) {
    CAPTURE(i);
    CHECK(values[i] == std::string(20, 'a') + std::to_string(i));
    // Only the first block moves, while it grows into a whole one.
    if (i >= kBlock) CHECK(&values[i] == places[i]);
  }
  // Block by block, the same values in the same order.
  std::size_t seen = 0;
  for (std::size_t b = 0; b < values.block_count(); ++b) {
    for (const std::string& value : values.block(b)) CHECK(&value == &values[seen++]);
  }
  CHECK(seen == values.size());
  // Its room: one block past the values at most, and the list of blocks.
  CHECK(values.capacity_bytes() <= (values.size() + kBlock) * sizeof(std::string) + 8 * sizeof(std::vector<int>));

  // A few values hold room for a few.
  BlockVector<std::string> few;
  for (int i = 0; i < 3; ++i) few.push_back(std::to_string(i));
  CHECK(few.capacity_bytes() < 8 * sizeof(std::string) + sizeof(std::vector<int>));
}
