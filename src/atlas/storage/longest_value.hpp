// How long a value of the index can be. A scan stores texts cut from, or
// built from, the files it reads, and it reads no file larger than the
// configured `atlas.max_file_size`; a longer value was put there by someone
// else, and reading it would cost memory out of proportion to the project.
#pragma once

#include <cstddef>

namespace kolma::atlas::storage {

// The longest string, and the largest row, a scan can write when it reads no
// file larger than `max_file_size` bytes.
std::size_t longest_stored_value(std::size_t max_file_size);

}  // namespace kolma::atlas::storage
