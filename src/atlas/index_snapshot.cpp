#include "atlas/index_snapshot.hpp"

#include <unordered_set>

#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

Result<std::shared_ptr<const IndexTables>> IndexTables::from(const AnalysisData& tables) {
  CalleeLists lists;
  InterruptCheck check{"while listing the callees of each caller"};
  // Positions of one caller ascend in load order, which is line order.
  for (const auto& [caller, positions] : tables.calls->edges_by_caller) {
    std::vector<std::string>& callees = lists[caller];
    // A set per caller: clearing one costs its whole bucket array.
    std::unordered_set<std::string_view> seen(positions.size());  // views the call graph's own texts
    for (std::size_t at : positions) {
      if (auto s = check.step(); !s) return fail(std::move(s.error()));
      const std::string& callee = tables.calls->edges[at].callee_qualified_name;
      if (seen.insert(callee).second) callees.push_back(callee);
    }
  }
  // The resolver points into the shared artifact list, which never moves.
  auto resolver = CallResolver::build(*tables.artifacts, check);
  if (!resolver) return fail(std::move(resolver.error()));
  return std::make_shared<const IndexTables>(tables.artifacts, std::move(lists), std::move(*resolver));
}

std::span<const std::string> IndexTables::callees_of(std::string_view caller) const {
  const auto it = callees_.find(caller);
  if (it == callees_.end()) return {};
  return it->second;
}

Result<std::shared_ptr<const IndexTables>> IndexSnapshot::current(const AnalysisData& tables) {
  if (!built_ || artifacts_ != tables.artifacts || calls_ != tables.calls) {
    auto built = IndexTables::from(tables);
    if (!built) return built;
    built_ = std::move(*built);
    artifacts_ = tables.artifacts;
    calls_ = tables.calls;
  }
  return built_;
}

}  // namespace kolma::atlas
