#include "atlas/analysis/resolved_calls.hpp"

#include <string>
#include <utility>

#include "atlas/analysis/call_resolver.hpp"
#include "atlas/artifact_builder.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

namespace {

// What each edge calls, resolved where the resolver finds an artifact.
Result<std::vector<std::string_view>> resolve_callees(const std::vector<CallEdge>& edges,
                                                      const std::vector<Artifact>& artifacts, InterruptCheck& check) {
  std::vector<std::string_view> callees(edges.size());
  auto resolver = CallResolver::build(artifacts, check);
  if (!resolver) return fail(std::move(resolver.error()));
  ResolutionMemo memo(check);
  // Edges of one file share its module; most files' edges are stored together.
  std::string_view module_file;
  std::string module;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    const CallEdge& edge = edges[i];
    if (edge.caller_file != module_file) {
      module_file = edge.caller_file;
      module = module_path_of(module_file);
    }
    auto target = resolver->resolve(module, edge.caller_qualified_name, edge.callee_qualified_name, memo);
    if (!target) return fail(std::move(target.error()));
    callees[i] = *target ? std::string_view((*target)->qualified_name) : edge.callee_qualified_name;
  }
  return callees;
}

}  // namespace

Result<std::shared_ptr<const ResolvedCalls>> ResolvedCalls::build(
    std::shared_ptr<const CallGraph> calls, std::shared_ptr<const std::vector<Artifact>> artifacts) {
  InterruptCheck check{"while resolving calls"};
  std::shared_ptr<ResolvedCalls> built(new ResolvedCalls(std::move(calls), std::move(artifacts)));
  const std::vector<CallEdge>& edges = built->calls_->edges;
  // The resolver and its memo are gone before the graph is built: their
  // many small blocks, freed among the graph's own, would leave the heap in
  // holes that every later call's allocations pay for.
  auto callees = resolve_callees(edges, *built->artifacts_, check);
  if (!callees) return fail(std::move(callees.error()));
  auto lists = CallerLists::build(edges, *callees, check);
  if (!lists) return fail(std::move(lists.error()));
  built->callers_ = std::move(*lists);
  const CallerLists& graph = built->callers_;
  for (const Artifact& a : *built->artifacts_) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (a.kind != ArtifactKind::Endpoint) continue;
    if (const auto name = graph.find(a.qualified_name)) built->endpoints_.push_back(Endpoint{&a, *name});
  }
  return built;
}

}  // namespace kolma::atlas
