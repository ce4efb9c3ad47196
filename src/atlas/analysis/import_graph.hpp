// Questions about the import edges between files: who depends on a file,
// what a file depends on, and which files import one another in a circle.
// Files are the path texts the import rows store, compared byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"
#include "atlas/records.hpp"
#include "atlas/result_limit.hpp"

namespace kolma::atlas {

using FileMap = std::unordered_map<std::string, NameSet>;

// Files further away than this many imports are not reported.
inline constexpr uint32_t kImportDepthLimit = 10;

// Every file that imports `file` directly or through a chain of at most
// kImportDepthLimit imports, nearest first; `file` itself never. The walks
// fail only when `check` sees Ctrl-C.
Result<std::vector<std::string>> transitive_dependents(const FileMap& dependents, std::string_view file,
                                                      InterruptCheck& check);
// The same walk the other way: every file that `file` imports, directly or not.
Result<std::vector<std::string>> transitive_dependencies(const FileMap& dependencies, std::string_view file,
                                                        InterruptCheck& check);

using ImportCycles = std::vector<std::vector<std::string>>;

// Each back edge copies a slice of the current chain, so a long chain whose
// files each import its first file lists a number of entries that grows with
// the square of its length (20,000 such files would need tens of gigabytes).
// The standard library and sympy list a few hundred entries at most; the caps
// keep a result, with its Python copy, under about a gigabyte even when every
// path is long.
struct CycleCaps {
  ResultLimit entries;
  ResultLimit text;  // the bytes of all path entries
};
inline constexpr CycleCaps kCycleCaps{{"detect_cycles", "cycle path entries", 2'000'000},
                                      {"detect_cycles", "bytes of cycle paths", 256u << 20}};

// Import cycles met by one depth-first search over all files: each import
// that leads back to a file on the current chain gives the chain from that
// file to the importer. Not every simple cycle is listed, none twice. Fails
// when the cycles would pass one of the caps, or when `check` sees Ctrl-C.
Result<ImportCycles> find_cycles(const FileMap& dependencies, InterruptCheck& check,
                                 const CycleCaps& caps = kCycleCaps);

}  // namespace kolma::atlas
