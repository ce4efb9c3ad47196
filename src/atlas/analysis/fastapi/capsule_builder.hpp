// Building the truth capsule of one FastAPI endpoint from the index in
// memory: the endpoint is chosen by handler name or by method and path, then
// its handler, dependencies, schemas, middleware, the exception handlers
// and the call slice reached from it are gathered as scored spans, with the
// names that resolved to nothing.
#pragma once

#include "atlas/analysis/fastapi/capsule_records.hpp"
#include "atlas/error.hpp"
#include "atlas/index_snapshot.hpp"

namespace kolma::atlas {

// Fails with AtlasError::Unavailable (never recoverable) for an unsupported
// mode, an index without endpoints, a request naming no endpoint, a route
// choice that fails, or, in strict mode, unresolved dependencies or schemas.
// stats.elapsed_ms is left 0 for the caller to fill.
Result<TruthCapsule> build_truth_capsule(const IndexTables& tables, const TruthCapsuleRequest& request);

}  // namespace kolma::atlas
