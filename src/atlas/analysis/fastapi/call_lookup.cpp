/*
 * Answers the scaling rules' edge queries by caller text, callee text, bare caller name or caller
 * file, without scanning the edge list. Caller and callee queries reuse the graph's own position
 * maps. The bare-name and file maps are built here from edge positions, and `at` turns those
 * positions into edge pointers.
 */
#include "atlas/analysis/fastapi/call_lookup.hpp"

#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

namespace {

std::string_view last_piece(std::string_view dotted) {
  const std::size_t dot = dotted.rfind('.');
  // With no dot the whole text is kept: "app.api.get_item" gives "get_item", and "main" gives
  // "main".
  return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

}  // namespace

// Indexes every edge in one pass with no interrupt checks; `build` is the path that can be
// interrupted.
CallLookup::CallLookup(const CallGraph& graph) : graph_(&graph) {
  for (std::size_t i = 0; i < graph.edges.size(); ++i) add(i);
}

Result<CallLookup> CallLookup::build(const CallGraph& graph) {
  CallLookup lookup(&graph);
  InterruptCheck check{"while indexing the call edges"};
  for (std::size_t i = 0; i < graph.edges.size(); ++i) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    lookup.add(i);
  }
  return lookup;
}

void CallLookup::add(std::size_t position) {
  const CallEdge& edge = graph_->edges[position];
  // Keyed by the last piece of the caller text, so "a.b.run" and "c.run" share the "run" list.
  // Positions within each list stay ascending because edges are added in order.
  by_caller_name_[std::string(last_piece(edge.caller_qualified_name))].push_back(position);
  by_file_[edge.caller_file].push_back(position);
}

EdgeList CallLookup::at(const Positions& index, std::string_view key) const {
  EdgeList out;
  auto it = index.find(std::string(key));
  if (it == index.end()) return out;
  out.reserve(it->second.size());
  for (std::size_t pos : it->second) {
    // The graph's own indexes may name positions it never filled.
    if (pos < graph_->edges.size()) out.push_back(&graph_->edges[pos]);
  }
  return out;
}

EdgeList CallLookup::calls_from(std::string_view caller) const { return at(graph_->edges_by_caller, caller); }
EdgeList CallLookup::calls_to(std::string_view callee) const { return at(graph_->edges_by_callee, callee); }
EdgeList CallLookup::calls_from_name(std::string_view name) const { return at(by_caller_name_, name); }
EdgeList CallLookup::calls_in_file(std::string_view file) const { return at(by_file_, file); }

}  // namespace kolma::atlas
