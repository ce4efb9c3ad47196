// The engine's FastAPI truth capsule: after the staleness gate, the capsule
// of one endpoint built from the index in memory, with its build time.
#pragma once

#include "atlas/analysis/fastapi/capsule_records.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

class Atlas;

// Gate and load failures come back unchanged; capsule failures are
// AtlasError::Unavailable. Every failure is also logged as an ERROR event.
Result<TruthCapsule> fastapi_truth_capsule(Atlas& atlas, const TruthCapsuleRequest& request);

}  // namespace kolma::atlas
