#include "atlas/impact_queries.hpp"

#include <utility>

#include "atlas/analysis/impact/file_impact.hpp"
#include "atlas/analysis/impact/function_impact.hpp"
#include "atlas/atlas.hpp"
#include "core/logging.hpp"

namespace kolma::atlas {

namespace {
constexpr std::string_view kTarget = "kolma_atlas";
}  // namespace

Result<ImpactReport> analyze_file_impact(Atlas& atlas, std::string_view file_path) {
  KLOG_SPAN(span, log::Level::Info, kTarget, "analyze_file_impact", log::str("file_path", file_path));
  // The calls are read too, although the file analysis never consults them:
  // a damaged calls table fails this report as it fails the function one.
  auto data = atlas.analysis_tables(AnalysisTables::kCalls | AnalysisTables::kImports);
  if (!data) return fail(std::move(data.error()));
  return analyze_file(*data->imports, file_path);
}

Result<ImpactReport> analyze_function_impact(Atlas& atlas, std::string_view qualified_name) {
  KLOG_SPAN(span, log::Level::Info, kTarget, "analyze_function_impact", log::str("qualified_name", qualified_name));
  // The imports are read and never consulted, so that a damaged imports
  // table fails this report as it fails the file one.
  auto data = atlas.analysis_tables(AnalysisTables::kCalls | AnalysisTables::kImports | AnalysisTables::kArtifacts |
                                    AnalysisTables::kResolvedCalls);
  if (!data) return fail(std::move(data.error()));
  return analyze_function(*data->resolved_calls, qualified_name);
}

}  // namespace kolma::atlas
