// Artifact searches over the index: by name and by feature. Both pass the
// staleness gate first and drop artifacts of files the security
// configuration denies.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "atlas/artifact.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

class Atlas;

// Artifacts whose symbol name, qualified name, module path or file path
// contain `query` (a LIKE pattern: "%" and "_" are wildcards), best matches
// first. `limit` applies before the security filter, so fewer may come back.
Result<std::vector<Artifact>> search(Atlas& atlas, std::string_view query, std::size_t limit);

// Every artifact whose feature, or whose kind text, equals `feature` exactly,
// ordered by file path and start line.
Result<std::vector<Artifact>> search_by_feature(Atlas& atlas, std::string_view feature);

}  // namespace kolma::atlas
