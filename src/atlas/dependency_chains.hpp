// The scan's pass over all artifacts of a run: transitive FastAPI dependency
// chains, and authentication tags on endpoints whose dependencies enforce
// authentication (a security dependency, or a dependency that raises
// HTTPException).
#pragma once

#include <vector>

#include "atlas/artifact.hpp"
#include "atlas/records.hpp"

namespace kolma::atlas {

// Fills every artifact's `dependency_chain` from this run's artifacts alone.
void fill_dependency_chains(std::vector<Artifact>& artifacts);

// Appends "auth_enforced", "auth_security", "auth_http_exception" and
// "auth_enforced_by:<dependency>" to endpoints, from their chains and the
// run's call edges. Runs after fill_dependency_chains.
void add_authentication_tags(std::vector<Artifact>& artifacts, const std::vector<CallEdge>& calls);

// Both, in order: the whole dependency pass of a scan.
void resolve_dependencies_and_auth(std::vector<Artifact>& artifacts, const std::vector<CallEdge>& calls);

}  // namespace kolma::atlas
