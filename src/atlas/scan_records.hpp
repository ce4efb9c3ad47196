// Import records and call edges of one scan, built from the parser's
// imports and call sites.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/parser/parsed_file.hpp"
#include "atlas/records.hpp"

namespace kolma::atlas {

// Module path -> root-relative path text of every file in the scan set;
// on a clash the file later in walk order wins.
using ModuleMap = std::unordered_map<std::string, std::string>;

ModuleMap build_module_map(const std::filesystem::path& project_root, const std::vector<std::filesystem::path>& files);

// Module an import statement reaches: relative imports are resolved against
// the importing file's module path.
std::string import_target_module(std::string_view importer_module, const ParsedImport& import);

// Appends one record per imported name (one for a plain or star import).
void append_import_records(const ModuleMap& module_map, std::string_view relative_path,
                           const std::vector<ParsedImport>& imports, std::vector<ImportRecord>& out);

// Appends one edge per call site; the caller is named by module path plus
// its class chain and function name, the callee stays as written.
void append_call_edges(std::string_view relative_path, const std::vector<ParsedCall>& calls,
                       std::vector<CallEdge>& out);

}  // namespace kolma::atlas
