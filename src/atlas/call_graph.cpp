#include "atlas/call_graph.hpp"

#include <deque>
#include <utility>

namespace kolma::atlas {

std::vector<std::string_view> direct_callers(const CallerMap& callers, std::string_view name) {
  std::vector<std::string_view> result;
  const auto it = callers.find(std::string(name));
  if (it == callers.end()) return result;
  result.reserve(it->second.size());
  for (const auto& caller : it->second) result.emplace_back(caller);
  return result;
}

Result<std::vector<std::string>> transitive_callers(const CallerMap& callers, std::string_view start,
                                                   uint32_t max_depth, InterruptCheck& check) {
  std::vector<std::string> result;
  // The queue holds views of the start text and of the map's members, all of which outlive the walk.
  NameSet visited{std::string(start)};
  std::deque<std::pair<std::string_view, uint32_t>> queue{{start, 0}};
  while (!queue.empty()) {
    const auto [name, depth] = queue.front();
    queue.pop_front();
    if (depth >= max_depth) continue;
    const auto it = callers.find(std::string(name));
    if (it == callers.end()) continue;
    for (const auto& caller : it->second) {
      if (auto s = check.step(); !s) return fail(std::move(s.error()));
      // Marking on discovery lists each name once, at its shortest distance, and ends on cycles.
      if (!visited.insert(caller).second) continue;
      result.push_back(caller);
      queue.emplace_back(caller, depth + 1);
    }
  }
  return result;
}

}  // namespace kolma::atlas
