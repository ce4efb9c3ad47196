#include "atlas/analysis/resolved_calls.hpp"

#include <utility>

#include "atlas/analysis/call_resolver.hpp"
#include "atlas/artifact_builder.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

Result<std::shared_ptr<const ResolvedCalls>> ResolvedCalls::build(
    std::shared_ptr<const CallGraph> calls, std::shared_ptr<const std::vector<Artifact>> artifacts) {
  InterruptCheck check{"while resolving calls"};
  auto resolver = CallResolver::build(*artifacts, check);
  if (!resolver) return fail(std::move(resolver.error()));
  ResolutionMemo memo(check);
  std::shared_ptr<ResolvedCalls> built(new ResolvedCalls(std::move(calls), std::move(artifacts)));
  // Edges of one file share its module; most files' edges are stored together.
  std::string_view module_file;
  std::string module;
  const std::vector<CallEdge>& edges = built->calls_->edges;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    const CallEdge& edge = edges[i];
    if (edge.caller_file != module_file) {
      module_file = edge.caller_file;
      module = module_path_of(module_file);
    }
    auto target = resolver->resolve(module, edge.caller_qualified_name, edge.callee_qualified_name, memo);
    if (!target) return fail(std::move(target.error()));
    const std::string_view callee = *target ? std::string_view((*target)->qualified_name) : edge.callee_qualified_name;
    built->callers_[std::string(callee)].insert(edge.caller_qualified_name);
    built->first_edge_.try_emplace(edge.caller_qualified_name, i);
  }
  return built;
}

std::optional<std::string_view> ResolvedCalls::caller_file_of(std::string_view name) const {
  const auto it = first_edge_.find(name);
  if (it == first_edge_.end()) return std::nullopt;
  return calls_->edges[it->second].caller_file;
}

}  // namespace kolma::atlas
