#include "atlas/analysis/call_resolver.hpp"

#include "atlas/analysis/fastapi_dependencies.hpp"

namespace kolma::atlas {

void QualifiedNameMap::insert(const Artifact& artifact) { map_[artifact.qualified_name] = &artifact; }

const Artifact* QualifiedNameMap::find(std::string_view qualified_name) const {
  const auto it = map_.find(qualified_name);
  return it == map_.end() ? nullptr : it->second;
}

void SymbolNameMap::add(const Artifact& artifact) { map_[artifact.symbol_name].push_back(&artifact); }

std::span<const Artifact* const> SymbolNameMap::find(std::string_view symbol_name) const {
  const auto it = map_.find(symbol_name);
  if (it == map_.end()) return {};
  return it->second;
}

void NameMaps::add(const Artifact& artifact) {
  qualified.insert(artifact);
  symbols.add(artifact);
}

NameMaps NameMaps::over(std::span<const Artifact> artifacts) {
  NameMaps maps;
  for (const Artifact& a : artifacts) maps.add(a);
  return maps;
}

NameMaps NameMaps::over_kind(std::span<const Artifact> artifacts, ArtifactKind kind) {
  NameMaps maps;
  for (const Artifact& a : artifacts) {
    if (a.kind == kind) maps.add(a);
  }
  return maps;
}

std::strong_ordering compare_by_module_proximity(std::string_view reference_module, const Artifact& a,
                                                 const Artifact& b) {
  const std::size_t pa = common_module_prefix_len(reference_module, a.module_path);
  const std::size_t pb = common_module_prefix_len(reference_module, b.module_path);
  if (pa != pb) return pb <=> pa;  // more shared pieces first
  // std::string_view compares as unsigned bytes through char_traits<char>.
  const int c = std::string_view(a.qualified_name).compare(b.qualified_name);
  return c <=> 0;
}

const Artifact* nearest_candidate(std::string_view reference_module, std::span<const Artifact* const> candidates) {
  if (candidates.empty()) return nullptr;
  // The first minimum of a strict order is what a stable sort would put first.
  const Artifact* best = candidates.front();
  for (const Artifact* candidate : candidates.subspan(1)) {
    if (compare_by_module_proximity(reference_module, *candidate, *best) < 0) best = candidate;
  }
  return best;
}

namespace {

// The artifacts of the last piece of a dotted name whose qualified name ends
// with the whole name; `fall_back_to_all` keeps the whole list when none does.
const Artifact* resolve_dotted(std::string_view reference_module, std::string_view name, const SymbolNameMap& symbols,
                               bool fall_back_to_all) {
  const std::span<const Artifact* const> by_last_piece = symbols.find(name.substr(name.rfind('.') + 1));
  if (by_last_piece.empty()) return nullptr;
  std::vector<const Artifact*> selected;
  for (const Artifact* a : by_last_piece) {
    if (std::string_view(a->qualified_name).ends_with(name)) selected.push_back(a);
  }
  if (!selected.empty()) return nearest_candidate(reference_module, selected);
  return fall_back_to_all ? nearest_candidate(reference_module, by_last_piece) : nullptr;
}

}  // namespace

const Artifact* resolve_called_symbol(std::string_view reference_module, std::string_view name,
                                      const QualifiedNameMap& qualified, const SymbolNameMap& symbols) {
  if (const Artifact* exact = qualified.find(name)) return exact;
  if (name.find('.') != std::string_view::npos) return resolve_dotted(reference_module, name, symbols, true);
  return nearest_candidate(reference_module, symbols.find(name));
}

const Artifact* resolve_dependency_symbol(std::string_view reference_module, std::string_view name,
                                          const QualifiedNameMap& qualified, const SymbolNameMap& symbols) {
  if (name.find('.') == std::string_view::npos) return nearest_candidate(reference_module, symbols.find(name));
  if (const Artifact* exact = qualified.find(name)) return exact;
  return resolve_dotted(reference_module, name, symbols, false);
}

const Artifact* resolve_own_class_member(const QualifiedNameMap& qualified, std::string_view caller_qualified_name,
                                         std::string_view callee) {
  std::string_view member;
  for (std::string_view receiver : {std::string_view("self."), std::string_view("cls.")}) {
    if (callee.starts_with(receiver)) member = callee.substr(receiver.size());
  }
  // "self.repo.get" calls through an attribute, not a member of the class.
  if (member.empty() || member.find('.') != std::string_view::npos) return nullptr;
  const std::size_t last_dot = caller_qualified_name.rfind('.');
  if (last_dot == std::string_view::npos) return nullptr;
  const std::string_view owner = caller_qualified_name.substr(0, last_dot);

  std::string wanted;
  wanted.reserve(owner.size() + 1 + member.size());
  wanted.append(owner).append(".").append(member);
  const Artifact* found = qualified.find(wanted);
  // A module-level definition has the owner as its module: the caller was then
  // a plain function, and its "self" names no class.
  if (found == nullptr || found->module_path == owner) return nullptr;
  return found;
}

const Artifact* CallResolver::resolve(std::string_view reference_module, std::string_view caller_qualified_name,
                                      std::string_view callee) const {
  if (const Artifact* member = resolve_own_class_member(maps_.qualified, caller_qualified_name, callee)) {
    return member;
  }
  return resolve_called_symbol(reference_module, callee, maps_.qualified, maps_.symbols);
}

}  // namespace kolma::atlas
