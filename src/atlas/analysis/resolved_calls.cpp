#include "atlas/analysis/resolved_calls.hpp"

#include <utility>

#include "atlas/analysis/call_resolver.hpp"
#include "atlas/artifact_builder.hpp"

namespace kolma::atlas {

ResolvedCalls::ResolvedCalls(std::shared_ptr<const CallGraph> calls,
                             std::shared_ptr<const std::vector<Artifact>> artifacts)
    : calls_(std::move(calls)), artifacts_(std::move(artifacts)) {
  const CallResolver resolver(*artifacts_);
  // Edges of one file share its module; most files' edges are stored together.
  std::string_view module_file;
  std::string module;
  const std::vector<CallEdge>& edges = calls_->edges;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const CallEdge& edge = edges[i];
    if (edge.caller_file != module_file) {
      module_file = edge.caller_file;
      module = module_path_of(module_file);
    }
    const Artifact* target = resolver.resolve(module, edge.caller_qualified_name, edge.callee_qualified_name);
    const std::string_view callee = target ? std::string_view(target->qualified_name) : edge.callee_qualified_name;
    callers_[std::string(callee)].insert(edge.caller_qualified_name);
    first_edge_.try_emplace(edge.caller_qualified_name, i);
  }
}

std::optional<std::string_view> ResolvedCalls::caller_file_of(std::string_view name) const {
  const auto it = first_edge_.find(name);
  if (it == first_edge_.end()) return std::nullopt;
  return calls_->edges[it->second].caller_file;
}

}  // namespace kolma::atlas
