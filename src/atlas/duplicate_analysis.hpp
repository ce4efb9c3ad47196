// Duplicate detection over the whole index.
#pragma once

#include <vector>

#include "atlas/analysis/duplicate_detector.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

class Atlas;

// Reads the index as it stands (no staleness gate, nothing written) and
// returns the detector's matches, highest similarity first, discovery order
// kept among equals.
Result<std::vector<DuplicateMatch>> find_duplicates(Atlas& atlas);

}  // namespace kolma::atlas
