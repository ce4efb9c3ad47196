// The engine operation of the scaling review: staleness gate, policy,
// collection, the index's call edges, then the rules.
#pragma once

#include "atlas/analysis/fastapi/scaling_report.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

class Atlas;

// A malformed policy file fails the call before any file is walked; a file
// that fails to parse only shows in `stats.files_failed`.
Result<ScalingReport> analyze_fastapi_scaling(Atlas& atlas);

}  // namespace kolma::atlas
