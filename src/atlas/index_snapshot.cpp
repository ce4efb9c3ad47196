#include "atlas/index_snapshot.hpp"

#include <algorithm>

namespace kolma::atlas {

std::shared_ptr<const IndexTables> IndexTables::from(const AnalysisData& tables) {
  CalleeLists lists;
  // Positions of one caller ascend in load order, which is line order.
  for (const auto& [caller, positions] : tables.calls->edges_by_caller) {
    std::vector<std::string>& callees = lists[caller];
    for (std::size_t at : positions) {
      const std::string& callee = tables.calls->edges[at].callee_qualified_name;
      // A caller calls few distinct names; a linear check keeps the first-call order.
      if (std::find(callees.begin(), callees.end(), callee) == callees.end()) callees.push_back(callee);
    }
  }
  return std::make_shared<const IndexTables>(tables.artifacts, std::move(lists));
}

std::span<const std::string> IndexTables::callees_of(std::string_view caller) const {
  const auto it = callees_.find(caller);
  if (it == callees_.end()) return {};
  return it->second;
}

std::shared_ptr<const IndexTables> IndexSnapshot::current(const AnalysisData& tables) {
  if (!built_ || artifacts_ != tables.artifacts || calls_ != tables.calls) {
    built_ = IndexTables::from(tables);
    artifacts_ = tables.artifacts;
    calls_ = tables.calls;
  }
  return built_;
}

}  // namespace kolma::atlas
