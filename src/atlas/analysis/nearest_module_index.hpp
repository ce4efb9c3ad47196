// nearest_candidate for fixed candidate lists, asked from many reference
// modules. A project can hold tens of thousands of definitions of one name
// (every class's `get`, `run`, `f`); visiting each of them for every call
// site makes resolution cost their number times the number of calls. Here
// each list becomes a tree of module path pieces whose nodes know the winner
// of their subtree in advance, so a question costs the pieces of its module.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/artifact.hpp"
#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

class NearestModuleIndex {
 public:
  // A candidate list added to the index; every list has a tree of its own.
  using List = uint32_t;

  // Adds `candidates`, whose artifacts must outlive the index and stay where
  // they are. Fails only when `check` sees Ctrl-C; a null check never looks.
  Result<List> add(std::span<const Artifact* const> candidates, InterruptCheck* check);

  // Exactly nearest_candidate(reference_module, candidates) of the list:
  // the candidate sharing the most leading module pieces with the reference,
  // then the smaller qualified name, then the earlier in the list; null for
  // an empty list.
  const Artifact* nearest(List list, std::string_view reference_module) const;

 private:
  // A node's child along one module path piece; pieces view the artifacts'
  // own module paths.
  struct Step {
    uint32_t node;
    std::string_view piece;
    bool operator==(const Step&) const = default;
  };
  struct StepHash {
    std::size_t operator()(const Step& s) const noexcept {
      return std::hash<std::string_view>{}(s.piece) * 31u + s.node;
    }
  };

  uint32_t new_node();

  std::unordered_map<Step, uint32_t, StepHash> children_;
  // Per node: the winner among the candidates whose module path starts with
  // the node's pieces (a list's root holds them all).
  std::vector<const Artifact*> winner_;
};

}  // namespace kolma::atlas
