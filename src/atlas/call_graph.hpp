// Walks over the reverse call index: who calls a name, directly or through
// a chain of calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"
#include "atlas/records.hpp"

namespace kolma::atlas {

// Callers of `name`, pointing into the map (valid while it lives). Order is
// the set's iteration order; callers must not rely on it.
std::vector<std::string_view> direct_callers(const CallerMap& callers, std::string_view name);

// Everything that reaches `start` within `max_depth` calls, breadth first,
// each name once at its shortest distance; `start` itself is never listed.
// Fails only when `check` sees Ctrl-C.
Result<std::vector<std::string>> transitive_callers(const CallerMap& callers, std::string_view start,
                                                   uint32_t max_depth, InterruptCheck& check);

}  // namespace kolma::atlas
