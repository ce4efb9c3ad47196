#include "atlas/analysis/impact/function_impact.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

Result<ImpactReport> analyze_function(const ResolvedCalls& calls, std::string_view qualified_name) {
  InterruptCheck check{"while analysing the impact of a function"};
  ImpactReport report;
  report.target = std::string(qualified_name);
  const CallerLists& graph = calls.callers();
  const std::optional<CallerLists::Name> target = graph.find(qualified_name);
  if (!target) {
    report.finish_for_function();
    return report;
  }
  // A caller's own file, where its calls are. (The first edge merely naming
  // it may be a call to it from another file, which would misplace the
  // caller and miscount test files.) Every caller has an edge of its own.
  auto add_caller = [&](CallerLists::Name caller, ImpactType type) {
    report.add(std::string(graph.text(caller)), std::string(graph.file_of(caller)), type);
  };

  const std::span<const CallerLists::Name> direct = graph.callers_of(*target);
  auto walked = graph.transitive_callers(*target, kCallDepthLimit, check);
  if (!walked) return fail(std::move(walked.error()));
  // Grown item by item, a large report would move its items again and again.
  report.affected_items.reserve(direct.size() + walked->size());
  std::vector<bool> is_direct(graph.size());
  for (CallerLists::Name caller : direct) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    add_caller(caller, ImpactType::DirectCaller);
    is_direct[caller] = true;
    ++report.direct_callers;
  }
  std::vector<bool> reached(graph.size());
  for (CallerLists::Name caller : *walked) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    reached[caller] = true;
    if (is_direct[caller]) continue;
    add_caller(caller, ImpactType::TransitiveCaller);
    ++report.transitive_callers;
  }
  for (const AffectedItem& item : report.affected_items) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (is_test_file(item.file_path)) ++report.test_files;
  }

  // An endpoint reaches the function within the depth limit exactly when it
  // is among the function's callers within that limit: one walk serves every
  // endpoint. The function itself is never among them, so an endpoint does
  // not expose itself.
  for (const ResolvedCalls::Endpoint& endpoint : calls.endpoints()) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (!reached[endpoint.name]) continue;
    const Artifact& a = *endpoint.artifact;
    AffectedItem& item = report.add(a.qualified_name, a.file_path.string(), ImpactType::ApiExposure);
    item.tags = a.tags;
    item.http_method = a.http_method;
    item.route_path = a.route_path;
    item.router_prefix = a.router_prefix;
    ++report.api_endpoints;
  }
  report.finish_for_function();
  return report;
}

}  // namespace kolma::atlas
