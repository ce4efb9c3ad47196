// How a policy call pattern meets a stored call edge: the callee text as the
// index keeps it, compared byte for byte, never trimmed or case-folded.
#pragma once

#include <string_view>

#include "atlas/analysis/fastapi/scaling_policy.hpp"

namespace kolma::atlas {

// A prefix pattern matches every callee that starts with it (an equal one
// included); any other only an equal callee.
bool matches(const CallPattern& pattern, std::string_view callee);

// The scope is forbidden, or an allowed list is given that lacks it. A
// pattern with both lists empty is violated nowhere. Rules test `matches`
// first.
bool scope_violated(const CallPattern& pattern, ScopeKind scope);

}  // namespace kolma::atlas
