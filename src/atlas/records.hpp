// Import and call edges as the index stores them, and the graphs the loaders
// build over them for the analyses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kolma::atlas {

enum class ImportType : uint8_t {
  Module = 0,
  From = 1,
  Wildcard = 2,
  Relative = 3,
};

// The stored text of each import type.
std::string_view import_type_text(ImportType t);
// Lower-cases first; "star" is an older spelling of wildcard; anything unknown reads as module.
ImportType import_type_from_text(std::string_view text);

struct ImportRecord {
  std::string source_file;  // root-relative path of the importing file
  std::string target_file;  // root-relative path of the imported file, or one made from the dotted name
  std::string import_name;
  ImportType import_type = ImportType::Module;
  uint32_t line_number = 0;
  std::optional<std::string> alias;
  bool is_wildcard = false;

  bool operator==(const ImportRecord&) const = default;
};

enum class CallType : uint8_t {
  Direct = 0,
  Async = 1,
  Callback = 2,
  Method = 3,
  Super = 4,
  Static = 5,
};

std::string_view call_type_text(CallType t);
// Lower-cases first; anything unknown reads as direct.
CallType call_type_from_text(std::string_view text);

struct CallEdge {
  std::string caller_qualified_name;
  std::string callee_qualified_name;  // as written at the call site, not resolved
  std::string caller_file;
  uint32_t line_number = 0;
  CallType call_type = CallType::Direct;

  bool operator==(const CallEdge&) const = default;
};

using NameSet = std::unordered_set<std::string>;

// Import edges between files; set members appear once however many rows repeat a pair.
struct ImportGraph {
  std::unordered_map<std::string, NameSet> reverse_map;  // target_file -> importing source files
  std::unordered_map<std::string, NameSet> forward_map;  // source_file -> imported target files
  std::vector<ImportRecord> records;                     // in load order

  void add(ImportRecord record);
};

using CallerMap = std::unordered_map<std::string, NameSet>;  // callee -> callers
using CalleeMap = std::unordered_map<std::string, NameSet>;  // caller -> callees
using EdgePositions = std::unordered_map<std::string, std::vector<std::size_t>>;

struct CallGraph {
  CallerMap caller_map;
  CalleeMap callee_map;
  EdgePositions edges_by_caller;  // caller -> positions in `edges`, ascending
  EdgePositions edges_by_callee;  // callee -> positions in `edges`, ascending
  std::vector<CallEdge> edges;    // in load order

  // Appends the edge and files it into all four indexes.
  void add(CallEdge edge);
};

// The caller walks over a CallerMap are in atlas/call_graph.hpp.

}  // namespace kolma::atlas
