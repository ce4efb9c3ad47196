// Turning a name found in the index (a callee as written at its call site, a
// dependency or model name) into the one artifact it most likely means.
// Call rows keep the callee text as written ("self.save", "db.query",
// "helper"), so every analysis that follows calls across definitions goes
// through this resolver. Pure computation over artifacts already loaded: the
// maps hold pointers into the caller's artifact list, which must outlive them.
#pragma once

#include <compare>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/artifact.hpp"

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

// The resolver every call-graph walk shares: the maps are built once over all
// artifacts, then each call site is resolved on its own.
class CallResolver {
 public:
  explicit CallResolver(std::span<const Artifact> artifacts) : maps_(NameMaps::over(artifacts)) {}

  // `callee` as written at a call site inside `caller_qualified_name`
  // (qualified names carry the class chain: pkg.mod.Outer.Inner.run).
  // "self.<name>" and "cls.<name>" inside a method first mean <name> of the
  // caller's own class; otherwise, and when that class has no such member,
  // resolve_called_symbol ranks candidates from `reference_module`. Null when
  // nothing matches.
  const Artifact* resolve(std::string_view reference_module, std::string_view caller_qualified_name,
                          std::string_view callee) const;

  const NameMaps& maps() const { return maps_; }

 private:
  NameMaps maps_;
};

// The member of the caller's own class that a "self.<name>" or "cls.<name>"
// callee names, when that class defines it; null otherwise.
const Artifact* resolve_own_class_member(const QualifiedNameMap& qualified, std::string_view caller_qualified_name,
                                         std::string_view callee);

}  // namespace kolma::atlas
