// The change impact of one file: every file that imports it, directly or
// through a chain of imports.
#pragma once

#include <string_view>

#include "atlas/analysis/impact/impact_report.hpp"
#include "atlas/error.hpp"
#include "atlas/records.hpp"

namespace kolma::atlas {

// Direct importers first, then the further ones nearest first, each file
// once. The path must be the stored text exactly. Fails only on Ctrl-C.
Result<ImpactReport> analyze_file(const ImportGraph& imports, std::string_view file_path);

}  // namespace kolma::atlas
