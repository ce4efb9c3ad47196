// Questions about the import edges between files: who depends on a file,
// what a file depends on, and which files import one another in a circle.
// Files are the path texts the import rows store, compared byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/records.hpp"

namespace kolma::atlas {

using FileMap = std::unordered_map<std::string, NameSet>;

// Files further away than this many imports are not reported.
inline constexpr uint32_t kImportDepthLimit = 10;

// Every file that imports `file` directly or through a chain of at most
// kImportDepthLimit imports, nearest first; `file` itself never.
std::vector<std::string> transitive_dependents(const FileMap& dependents, std::string_view file);
// The same walk the other way: every file that `file` imports, directly or not.
std::vector<std::string> transitive_dependencies(const FileMap& dependencies, std::string_view file);

// Import cycles met by one depth-first search over all files: each import
// that leads back to a file on the current chain gives the chain from that
// file to the importer. Not every simple cycle is listed, none twice.
std::vector<std::vector<std::string>> find_cycles(const FileMap& dependencies);

}  // namespace kolma::atlas
