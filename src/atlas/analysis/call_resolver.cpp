/*
 * Resolves a name taken from the index to a single artifact. The free functions rank candidates
 * one by one through NameMaps. CallResolver does the same ranking with precomputed work: for each
 * symbol name it keeps a NearestModuleIndex list and a vector sorted by backwards name, so suffix
 * runs are found by binary search. Resolution tries the caller's own class member first, then an
 * exact qualified name, then the candidates of the last dotted piece. ResolutionMemo caches each
 * answer by module and callee, and builds index lists for large suffix runs when they are first
 * needed. Every map and list holds pointers and views into the caller's artifact span.
 */
#include "atlas/analysis/call_resolver.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "atlas/analysis/fastapi_dependencies.hpp"

namespace kolma::atlas {

void QualifiedNameMap::insert(const Artifact& artifact) { map_[artifact.qualified_name] = &artifact; }

const Artifact* QualifiedNameMap::find(std::string_view qualified_name) const {
  const auto it = map_.find(qualified_name);
  return it == map_.end() ? nullptr : it->second;
}

void SymbolNameMap::add(const Artifact& artifact) { map_[artifact.symbol_name].push_back(&artifact); }

// The span views the map's own vector, so a later add under the same name can invalidate it.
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
  // The operands are reversed so that the longer shared prefix sorts first. If a's prefix length
  // is 2 and b's is 1, 1 <=> 2 is less, and a comes first.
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
    // A strict less-than keeps the earlier candidate when two compare equal.
    if (compare_by_module_proximity(reference_module, *candidate, *best) < 0) best = candidate;
  }
  return best;
}

namespace {

// The artifacts of the last piece of a dotted name whose qualified name ends
// with the whole name; `fall_back_to_all` keeps the whole list when none does.
const Artifact* resolve_dotted(std::string_view reference_module, std::string_view name, const SymbolNameMap& symbols,
                               bool fall_back_to_all) {
  // For "db.query" the lookup uses "query"; with no dot, rfind's npos + 1 wraps to 0 and the whole
  // name is used.
  const std::span<const Artifact* const> by_last_piece = symbols.find(name.substr(name.rfind('.') + 1));
  if (by_last_piece.empty()) return nullptr;
  std::vector<const Artifact*> selected;
  for (const Artifact* a : by_last_piece) {
    // The suffix is on bytes, not pieces: "app.mydb.query" ends with "db.query" too.
    if (std::string_view(a->qualified_name).ends_with(name)) selected.push_back(a);
  }
  if (!selected.empty()) return nearest_candidate(reference_module, selected);
  return fall_back_to_all ? nearest_candidate(reference_module, by_last_piece) : nullptr;
}

}  // namespace

const Artifact* resolve_called_symbol(std::string_view reference_module, std::string_view name,
                                      const QualifiedNameMap& qualified, const SymbolNameMap& symbols) {
  // An exact qualified name wins before any ranking, even when other artifacts share its last
  // piece.
  if (const Artifact* exact = qualified.find(name)) return exact;
  if (name.find('.') != std::string_view::npos) return resolve_dotted(reference_module, name, symbols, true);
  return nearest_candidate(reference_module, symbols.find(name));
}

const Artifact* resolve_dependency_symbol(std::string_view reference_module, std::string_view name,
                                          const QualifiedNameMap& qualified, const SymbolNameMap& symbols) {
  // Unlike resolve_called_symbol, a bare name skips the qualified map and goes straight to ranking
  // by symbol name.
  if (name.find('.') == std::string_view::npos) return nearest_candidate(reference_module, symbols.find(name));
  if (const Artifact* exact = qualified.find(name)) return exact;
  return resolve_dotted(reference_module, name, symbols, false);
}

const Artifact* resolve_own_class_member(const QualifiedNameMap& qualified, std::string_view caller_qualified_name,
                                         std::string_view callee) {
  std::string_view member;
  // "self." and "cls." cannot both be prefixes, so at most one assignment happens.
  for (std::string_view receiver : {std::string_view("self."), std::string_view("cls.")}) {
    if (callee.starts_with(receiver)) member = callee.substr(receiver.size());
  }
  // "self.repo.get" calls through an attribute, not a member of the class.
  if (member.empty() || member.find('.') != std::string_view::npos) return nullptr;
  // Caller "pkg.mod.Cls.run" with callee "self.save" gives owner "pkg.mod.Cls" and looks up
  // "pkg.mod.Cls.save". A caller with no dot has no owner.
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

namespace {

// The texts read from their last byte backwards, as unsigned bytes.
bool less_read_backwards(std::string_view a, std::string_view b) {
  // Names with a common ending sort next to each other, and a shorter name sorts before longer
  // names it ends: "run" sorts before "x.run".
  return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// A selection this small is ranked candidate by candidate: building its tree
// would cost more than it saves.
constexpr std::size_t kLinearSelection = 64;

// What nearest_candidate gives for `selected` in the order of its list. The
// symbol lists point into one artifact list, in its order, so the earlier of
// two equals is the one at the lower address.
const Artifact* nearest_unordered(std::string_view reference_module, std::span<const Artifact* const> selected) {
  const Artifact* best = nullptr;
  for (const Artifact* candidate : selected) {
    if (best == nullptr) {
      best = candidate;
      continue;
    }
    const auto order = compare_by_module_proximity(reference_module, *candidate, *best);
    // Two candidates compare equal only with equal prefix length and equal qualified names. The
    // address then breaks the tie toward the earlier entry in the artifact list.
    if (order < 0 || (order == 0 && std::less<const Artifact*>{}(candidate, best))) best = candidate;
  }
  return best;
}

}  // namespace

// The Status is dropped here; with no check, step itself never fails.
CallResolver::CallResolver(std::span<const Artifact> artifacts) { (void)fill(artifacts, nullptr); }

Result<CallResolver> CallResolver::build(std::span<const Artifact> artifacts, InterruptCheck& check) {
  CallResolver resolver;
  if (auto s = resolver.fill(artifacts, &check); !s) return fail(std::move(s.error()));
  return resolver;
}

// The first pass fills both maps completely, so the second pass sees each symbol name's full list.
// try_emplace builds each name's Candidates only once.
Status CallResolver::fill(std::span<const Artifact> artifacts, InterruptCheck* check) {
  auto step = [&](std::size_t weight) -> Status { return check ? check->step(weight) : Status{}; };
  for (const Artifact& a : artifacts) {
    if (auto s = step(1); !s) return s;
    maps_.add(a);
  }
  for (const Artifact& a : artifacts) {
    if (auto s = step(1); !s) return s;
    const auto [it, added] = candidates_.try_emplace(a.symbol_name);
    if (!added) continue;
    const std::span<const Artifact* const> all = maps_.symbols.find(a.symbol_name);
    auto list = nearest_.add(all, check);
    if (!list) return fail(std::move(list.error()));
    it->second.all = *list;
    if (auto s = step(all.size()); !s) return s;
    it->second.by_ending.assign(all.begin(), all.end());
    // std::sort is not stable, so artifacts with the same qualified name may end up in any order.
    // nearest_unordered breaks such ties by address for this reason.
    std::sort(it->second.by_ending.begin(), it->second.by_ending.end(), [](const Artifact* x, const Artifact* y) {
      return less_read_backwards(x->qualified_name, y->qualified_name);
    });
  }
  return {};
}

Result<const Artifact*> CallResolver::nearest_ending_with(const Candidates& candidates,
                                                          std::string_view reference_module, std::string_view name,
                                                          ResolutionMemo* memo) const {
  const std::vector<const Artifact*>& sorted = candidates.by_ending;
  // Every name ending with `name` starts, when read backwards, with `name` read backwards, so
  // those names form one run. lower_bound finds where it starts and partition_point finds where it
  // ends. For "db.query", both "db.query" and "app.db.query" fall in that run.
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), name, [](const Artifact* a, std::string_view n) {
    return less_read_backwards(a->qualified_name, n);
  });
  const auto last = std::partition_point(
      first, sorted.end(), [&](const Artifact* a) { return std::string_view(a->qualified_name).ends_with(name); });
  const auto selected = static_cast<std::size_t>(last - first);
  // None ends with the name: every artifact of the last piece competes, as
  // when all of them do.
  if (selected == 0 || selected == sorted.size()) return nearest_.nearest(candidates.all, reference_module);
  const std::span<const Artifact* const> run(&*first, selected);
  // Without a memo, or for a run of at most 64, candidates are ranked one by one.
  if (memo == nullptr || selected <= kLinearSelection) return nearest_unordered(reference_module, run);

  // The key is the run's position and length inside a by_ending vector, which does not change
  // after fill. On failure the entry is erased, so the next attempt rebuilds it instead of using
  // the placeholder 0.
  auto [it, added] = memo->selection_lists_.try_emplace({run.data(), run.size()}, 0);
  if (added) {
    std::vector<const Artifact*> in_list_order(run.begin(), run.end());
    // Sorting by address puts the run back in artifact-list order, the order in which
    // nearest_candidate breaks ties.
    std::sort(in_list_order.begin(), in_list_order.end(), std::less<const Artifact*>{});
    auto list = memo->selections_.add(in_list_order, memo->check_);
    if (!list) {
      memo->selection_lists_.erase(it);
      return fail(std::move(list.error()));
    }
    it->second = *list;
  }
  return memo->selections_.nearest(it->second, reference_module);
}

Result<const Artifact*> CallResolver::resolve_called(std::string_view reference_module, std::string_view name,
                                                     ResolutionMemo* memo) const {
  if (const Artifact* exact = maps_.qualified.find(name)) return exact;
  const std::size_t last_dot = name.rfind('.');
  // A dotted name is looked up by its last piece, a bare name as a whole. A piece that no artifact
  // has resolves to null.
  const auto found = candidates_.find(name.substr(last_dot == std::string_view::npos ? 0 : last_dot + 1));
  if (found == candidates_.end()) return nullptr;
  if (last_dot == std::string_view::npos) return nearest_.nearest(found->second.all, reference_module);
  return nearest_ending_with(found->second, reference_module, name, memo);
}

const Artifact* CallResolver::resolve(std::string_view reference_module, std::string_view caller_qualified_name,
                                      std::string_view callee) const {
  if (const Artifact* member = resolve_own_class_member(maps_.qualified, caller_qualified_name, callee)) {
    return member;
  }
  // Without a memo a failure is not expected, and any failure would read as no match.
  return resolve_called(reference_module, callee, nullptr).value_or(nullptr);
}

Result<const Artifact*> CallResolver::resolve(std::string_view reference_module,
                                              std::string_view caller_qualified_name, std::string_view callee,
                                              ResolutionMemo& memo) const {
  // The own-class check runs before the memo is consulted, because its answer depends on the
  // caller, which the key leaves out.
  if (const Artifact* member = resolve_own_class_member(maps_.qualified, caller_qualified_name, callee)) {
    return member;
  }
  // Past the caller's own class the answer depends on the module and the callee alone.
  memo.question_.assign(std::to_string(reference_module.size())).append(":").append(reference_module).append(callee);
  if (const auto known = memo.answers_.find(memo.question_); known != memo.answers_.end()) return known->second;
  auto answer = resolve_called(reference_module, callee, &memo);
  // A failed answer is not stored, so the same question is tried again the next time.
  if (!answer) return answer;
  memo.answers_.emplace(memo.question_, *answer);
  return answer;
}

}  // namespace kolma::atlas
