// The truth capsule of one FastAPI endpoint: the request that asks for it and
// the records it is made of. A capsule is a report, never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kolma::atlas {

struct TruthCapsuleRequest {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> operation_id;            // accepted, not used
  std::optional<std::string> handler_qualified_name;  // wins over method and path
  std::string mode = "static";
  bool strict = false;
  uint32_t max_spans = 1024;  // accepted, not used
  uint32_t max_dependency_depth = 8;
  uint32_t max_call_depth = 6;
  uint32_t max_call_nodes = 256;
  bool include_snippets = false;  // accepted, not used: snippets stay null
  uint32_t snippet_max_lines = 0;  // accepted, not used
};

struct CapsuleEndpoint {
  std::optional<std::string> method;         // upper case
  std::optional<std::string> path_template;  // router prefix joined with the route path
  std::optional<std::string> operation_id;   // always absent
  std::string handler_qualified_name;
};

struct CapsuleSpan {
  std::string file_path;
  uint32_t start_line = 0;
  uint32_t end_line = 0;
  std::string kind;  // "handler", "dependency", "model", "middleware", "exception", "call_slice"
  std::optional<std::string> symbol;
  std::optional<std::string> hash;
  std::optional<std::string> snippet;  // always absent
};

struct CapsuleItem {
  CapsuleSpan span;
  std::vector<std::string> evidence;
  float score = 0.0f;
};

struct CapsuleGroups {
  std::vector<CapsuleItem> route_wiring;  // always empty
  std::vector<CapsuleItem> handler;
  std::vector<CapsuleItem> dependencies;
  std::vector<CapsuleItem> middleware;
  std::vector<CapsuleItem> exceptions;
  std::vector<CapsuleItem> schemas;
  std::vector<CapsuleItem> call_slice;
  std::vector<CapsuleItem> tests;  // always empty
};

struct UnresolvedEdge {
  std::string kind;  // "dependency_edge", "schema_edge", "exception_edge", "call_edge"
  std::string detail;
  std::optional<std::string> location;  // always absent
};

struct CapsuleStats {
  uint64_t elapsed_ms = 0;
  uint64_t db_queries = 0;
  uint64_t files_read = 0;
  uint64_t files_parsed = 0;
  bool cache_hit = false;
};

struct TruthCapsule {
  std::string capsule_id;
  std::string resolved_by;  // "handler_qualified_name" or "method_path"
  std::string mode;
  bool strict = false;
  bool is_partial = false;
  CapsuleEndpoint endpoint;
  CapsuleGroups groups;
  std::vector<UnresolvedEdge> unresolved;
  CapsuleStats stats;
};

}  // namespace kolma::atlas
