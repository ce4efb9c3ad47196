// How authentication reaches each endpoint, and which test functions call
// endpoints.
#pragma once

#include <string_view>
#include <vector>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

// One entry per endpoint, in definition order.
Status collect_auth_wiring(const std::vector<LocatedDefinition>& definitions, const CallLookup& calls,
                           std::vector<AuthWiringEntry>& out, ScalingBounds& bounds);

// One link per test call site of an endpoint, named fully or by its bare name.
Status collect_test_links(const std::vector<LocatedDefinition>& definitions, const CallLookup& calls,
                          std::vector<TestLink>& out, ScalingBounds& bounds);

// A path under a "tests" directory, or a file named "test_*" or "*_test.py"
// (case folded).
bool is_test_caller_file(std::string_view path);

}  // namespace kolma::atlas
