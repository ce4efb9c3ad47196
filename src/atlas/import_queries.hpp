// The import-graph questions an Atlas answers from its index as it stands:
// no staleness gate, no scan, nothing written, no log events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"

namespace kolma::atlas {

class Atlas;

// Files that import `file_path`, directly or through at most ten imports.
Result<std::vector<std::string>> get_dependents(Atlas& atlas, std::string_view file_path);
// Files that `file_path` imports, directly or through at most ten imports.
Result<std::vector<std::string>> get_dependencies(Atlas& atlas, std::string_view file_path);
// The import cycles of one depth-first search over every file.
Result<std::vector<std::vector<std::string>>> detect_cycles(Atlas& atlas);

}  // namespace kolma::atlas
