// The change impact of one function: who calls it, directly or through a
// chain of calls, which of them live in test files, and which endpoints
// reach it.
#pragma once

#include <string_view>

#include "atlas/analysis/impact/impact_report.hpp"
#include "atlas/analysis/resolved_calls.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

// Calls more than this many steps away are not followed.
inline constexpr uint32_t kCallDepthLimit = 10;

// Direct callers first, then the further ones nearest first, then the
// endpoints (in index order) from which the function is reached within the
// depth limit. The name must be a stored or resolved name exactly. Fails
// only on Ctrl-C.
Result<ImpactReport> analyze_function(const ResolvedCalls& calls, std::string_view qualified_name);

}  // namespace kolma::atlas
