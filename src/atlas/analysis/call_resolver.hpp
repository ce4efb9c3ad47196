// Turning a name found in the index (a callee as written at its call site, a
// dependency or model name) into the one artifact it most likely means.
// Call rows keep the callee text as written ("self.save", "db.query",
// "helper"), so every analysis that follows calls across definitions goes
// through this resolver. Pure computation over artifacts already loaded: the
// maps hold pointers into the caller's artifact list, which must outlive them.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atlas/analysis/nearest_module_index.hpp"
#include "atlas/artifact.hpp"
#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

// qualified_name -> artifact. Inserting a name already present replaces its
// artifact: the last one inserted wins.
class QualifiedNameMap {
 public:
  void insert(const Artifact& artifact);
  const Artifact* find(std::string_view qualified_name) const;
  bool empty() const { return map_.empty(); }

 private:
  std::unordered_map<std::string_view, const Artifact*> map_;  // keys view the artifacts' own names
};

// symbol_name -> the artifacts of that name, in the order they were added.
class SymbolNameMap {
 public:
  void add(const Artifact& artifact);
  // Empty when no artifact has this name.
  std::span<const Artifact* const> find(std::string_view symbol_name) const;
  bool empty() const { return map_.empty(); }

 private:
  std::unordered_map<std::string_view, std::vector<const Artifact*>> map_;
};

// Both maps over one list of artifacts, filled in list order.
struct NameMaps {
  QualifiedNameMap qualified;
  SymbolNameMap symbols;

  static NameMaps over(std::span<const Artifact> artifacts);
  // Only the artifacts of one kind (the model names of an endpoint resolve among models alone).
  static NameMaps over_kind(std::span<const Artifact> artifacts, ArtifactKind kind);
  void add(const Artifact& artifact);
};

// Candidate order seen from `reference_module`: the artifact whose module
// shares more leading dotted pieces with it first, then the smaller qualified
// name (unsigned bytes). Less means `a` comes first.
std::strong_ordering compare_by_module_proximity(std::string_view reference_module, const Artifact& a,
                                                 const Artifact& b);

// The first candidate in compare_by_module_proximity order; the earliest of
// equals. Null for an empty list.
const Artifact* nearest_candidate(std::string_view reference_module, std::span<const Artifact* const> candidates);

// A callee name to at most one artifact:
//  1. a name that is a qualified name is that artifact;
//  2. a dotted name goes by its last piece, keeping the artifacts whose
//     qualified name ends with the whole name (a plain byte suffix), or all of
//     them when none does;
//  3. a bare name goes by its symbol name;
// several candidates are ranked by compare_by_module_proximity.
const Artifact* resolve_called_symbol(std::string_view reference_module, std::string_view name,
                                      const QualifiedNameMap& qualified, const SymbolNameMap& symbols);

// A dependency name, which is stricter than a callee: a dotted name that is
// not a qualified name resolves only through the suffix filter (no fall-back
// to every artifact of its last piece), and a bare name only by symbol name.
const Artifact* resolve_dependency_symbol(std::string_view reference_module, std::string_view name,
                                          const QualifiedNameMap& qualified, const SymbolNameMap& symbols);

class ResolutionMemo;

// The resolver every call-graph walk shares: the maps are built once over all
// artifacts, then each call site is resolved on its own. Candidates of one
// name are ranked through a NearestModuleIndex rather than one by one, and
// those ending with a dotted name are found by binary search, so a call site
// costs the length of its names, not the number of same-named definitions.
class CallResolver {
 public:
  // Never looks at Ctrl-C; `build` does.
  explicit CallResolver(std::span<const Artifact> artifacts);
  static Result<CallResolver> build(std::span<const Artifact> artifacts, InterruptCheck& check);

  // `callee` as written at a call site inside `caller_qualified_name`
  // (qualified names carry the class chain: pkg.mod.Outer.Inner.run).
  // "self.<name>" and "cls.<name>" inside a method first mean <name> of the
  // caller's own class; otherwise, and when that class has no such member,
  // resolve_called_symbol ranks candidates from `reference_module`. Null when
  // nothing matches.
  const Artifact* resolve(std::string_view reference_module, std::string_view caller_qualified_name,
                          std::string_view callee) const;
  // The same answer, for one run of many call sites: each distinct question
  // (the callee and the module, after the caller's own class) is answered
  // once. Fails only when the memo's check sees Ctrl-C.
  Result<const Artifact*> resolve(std::string_view reference_module, std::string_view caller_qualified_name,
                                  std::string_view callee, ResolutionMemo& memo) const;

  const NameMaps& maps() const { return maps_; }

 private:
  // The artifacts of one symbol name, ready for the resolver's two questions.
  struct Candidates {
    NearestModuleIndex::List all;  // nearest among every artifact of the name
    // By qualified name read backwards (unsigned bytes): the names ending
    // with one text are adjacent.
    std::vector<const Artifact*> by_ending;
  };

  CallResolver() = default;
  Status fill(std::span<const Artifact> artifacts, InterruptCheck* check);
  // Without a memo these never fail.
  Result<const Artifact*> resolve_called(std::string_view reference_module, std::string_view name,
                                         ResolutionMemo* memo) const;
  Result<const Artifact*> nearest_ending_with(const Candidates& candidates, std::string_view reference_module,
                                              std::string_view name, ResolutionMemo* memo) const;

  NameMaps maps_;
  NearestModuleIndex nearest_;
  std::unordered_map<std::string_view, Candidates> candidates_;  // keys view the artifacts' symbol names
};

// What one run of many resolutions remembers (the building of the resolved
// call graph): the answer to each distinct question, and a nearest-module
// tree for each large group of candidates that a dotted name selects.
class ResolutionMemo {
 public:
  explicit ResolutionMemo(InterruptCheck& check) : check_(&check) {}

 private:
  friend class CallResolver;
  InterruptCheck* check_;
  std::unordered_map<std::string, const Artifact*> answers_;  // keyed by question_ texts
  std::string question_;                                       // reused for each lookup
  NearestModuleIndex selections_;
  // A selection is a run of one Candidates::by_ending: its first element and length.
  std::map<std::pair<const Artifact* const*, std::size_t>, NearestModuleIndex::List> selection_lists_;
};

// The member of the caller's own class that a "self.<name>" or "cls.<name>"
// callee names, when that class defines it; null otherwise.
const Artifact* resolve_own_class_member(const QualifiedNameMap& qualified, std::string_view caller_qualified_name,
                                         std::string_view callee);

}  // namespace kolma::atlas
