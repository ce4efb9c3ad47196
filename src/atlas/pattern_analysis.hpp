// Architectural pattern detection over the whole index, whose findings
// become the new content of the patterns table.
#pragma once

#include <vector>

#include "atlas/analysis/detected_pattern.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

class Atlas;

// Reads the index as it stands (no staleness gate, no security filter),
// detects, and replaces the stored findings with the result, which it
// returns in the order written. An index without artifacts gives no findings
// and leaves the stored ones alone.
Result<std::vector<DetectedPattern>> detect_patterns(Atlas& atlas);

}  // namespace kolma::atlas
