// Change-impact reports of an Atlas over its index as it stands: no
// staleness gate, no scan, nothing written.
#pragma once

#include <string_view>

#include "atlas/analysis/impact/impact_report.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

class Atlas;

// Every file importing `file_path` directly or through a chain of imports.
Result<ImpactReport> analyze_file_impact(Atlas& atlas, std::string_view file_path);
// Every function calling `qualified_name` directly or through a chain of
// calls, over callees resolved to artifacts, and the endpoints that reach it.
Result<ImpactReport> analyze_function_impact(Atlas& atlas, std::string_view qualified_name);

}  // namespace kolma::atlas
