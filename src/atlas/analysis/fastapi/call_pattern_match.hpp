// Where a policy call pattern applies: its scope lists. Which callee texts it
// matches is `CallPatternIndex`'s business.
#pragma once

#include "atlas/analysis/fastapi/scaling_policy.hpp"

namespace kolma::atlas {

// The scope is forbidden, or an allowed list is given that lacks it. A
// pattern with both lists empty is violated nowhere. Rules test the match
// first.
bool scope_violated(const CallPattern& pattern, ScopeKind scope);

}  // namespace kolma::atlas
