#include "atlas/analysis/impact/function_impact.hpp"

#include <string>
#include <unordered_set>

#include "atlas/call_graph.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

Result<ImpactReport> analyze_function(const ResolvedCalls& calls, std::string_view qualified_name) {
  InterruptCheck check{"while analysing the impact of a function"};
  ImpactReport report;
  report.target = std::string(qualified_name);
  // A caller's own file, where its calls are. (The first edge merely naming
  // it may be a call to it from another file, which would misplace the
  // caller and miscount test files.) Every caller has an edge of its own.
  auto file_of = [&](std::string_view name) { return std::string(calls.caller_file_of(name).value_or("")); };

  const NameSet no_callers;
  const auto found = calls.callers().find(report.target);
  const NameSet& direct = found == calls.callers().end() ? no_callers : found->second;
  for (const std::string& caller : direct) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    report.add(caller, file_of(caller), ImpactType::DirectCaller);
    ++report.direct_callers;
  }
  auto walked = transitive_callers(calls.callers(), qualified_name, kCallDepthLimit, check);
  if (!walked) return fail(std::move(walked.error()));
  const std::vector<std::string>& reaching = *walked;
  for (const std::string& caller : reaching) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (direct.contains(caller)) continue;
    report.add(caller, file_of(caller), ImpactType::TransitiveCaller);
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
  const std::unordered_set<std::string_view> reached(reaching.begin(), reaching.end());
  for (const Artifact& endpoint : calls.artifacts()) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (endpoint.kind != ArtifactKind::Endpoint || !reached.contains(endpoint.qualified_name)) continue;
    AffectedItem& item =
        report.add(endpoint.qualified_name, endpoint.file_path.string(), ImpactType::ApiExposure);
    item.tags = endpoint.tags;
    item.http_method = endpoint.http_method;
    item.route_path = endpoint.route_path;
    item.router_prefix = endpoint.router_prefix;
    ++report.api_endpoints;
  }
  report.finish_for_function();
  return report;
}

}  // namespace kolma::atlas
