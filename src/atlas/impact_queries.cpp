#include "atlas/impact_queries.hpp"

#include <utility>

#include "atlas/analysis/impact/file_impact.hpp"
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

}  // namespace kolma::atlas
