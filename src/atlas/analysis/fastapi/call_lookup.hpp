// Indexed access to the stored call edges for the scaling rules. Every
// lookup is a hash probe; none scans the edge list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/records.hpp"

namespace kolma::atlas {

// Edges borrowed from the graph, in edge-list order (ascending caller text,
// then line).
using EdgeList = std::vector<const CallEdge*>;

class CallLookup {
 public:
  // Borrows `graph`, which must outlive the lookup.
  explicit CallLookup(const CallGraph& graph);
  // The same, ending early on Ctrl-C: the graph holds as many edges as the
  // project makes calls.
  static Result<CallLookup> build(const CallGraph& graph);

  // Edges whose caller text is exactly `caller`.
  EdgeList calls_from(std::string_view caller) const;
  // Edges whose callee text is exactly `callee`.
  EdgeList calls_to(std::string_view callee) const;
  // Edges whose caller text, after its last ".", is exactly `name`: every
  // caller named `name` in any module or class.
  EdgeList calls_from_name(std::string_view name) const;
  // Edges made in the file with this root-relative path.
  EdgeList calls_in_file(std::string_view file) const;

  const std::vector<CallEdge>& edges() const { return graph_->edges; }

 private:
  using Positions = std::unordered_map<std::string, std::vector<std::size_t>>;
  explicit CallLookup(const CallGraph* graph) : graph_(graph) {}
  void add(std::size_t position);
  EdgeList at(const Positions& index, std::string_view key) const;

  const CallGraph* graph_;
  Positions by_caller_name_;
  Positions by_file_;
};

}  // namespace kolma::atlas
