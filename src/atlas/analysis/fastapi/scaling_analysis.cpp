/*
 * Runs the FastAPI scaling review for one atlas. It checks that the index is current, reads the
 * whole call graph, ends the gate, loads the policy, parses the project's definitions, and then
 * passes the policy, definitions and a call lookup to the rule evaluation. Each step that fails
 * returns its error at once. The public entry wraps the run in a log span and logs any error
 * before returning it unchanged.
 */
#include "atlas/analysis/fastapi/scaling_analysis.hpp"

#include "atlas/analysis/fastapi/call_lookup.hpp"
#include "atlas/analysis/fastapi/located_definition.hpp"
#include "atlas/analysis/fastapi/scaling_rules.hpp"
#include "atlas/atlas.hpp"
#include "atlas/staleness.hpp"
#include "core/logging.hpp"

namespace kolma::atlas {

using log::Level;

namespace {

constexpr std::string_view kTarget = "kolma_atlas";

Result<ScalingReport> run(Atlas& atlas) {
  auto gate = ensure_indexed(atlas);
  if (!gate) return fail(std::move(gate.error()));
  // The call graph is the index's part of the report; it is read first so
  // that no other process's commit waits while the project is parsed.
  auto graph = atlas.repository().get_all_calls();
  if (!graph) return fail(std::move(graph.error()));
  // Ending the gate here keeps the policy read and the parse below outside it, so only the
  // call-graph read happens inside.
  gate->rollback();
  auto policy = FastapiScalingPolicy::load(atlas.root(), atlas.security_filter());
  if (!policy) return fail(std::move(policy.error()));
  auto collected = collect_located_definitions(
      atlas, {.skipped = "Skipping file denied by security configuration during FastAPI scaling analysis",
              .parse_failed = "Failed to parse file during FastAPI scaling analysis"});
  if (!collected) return fail(std::move(collected.error()));

  auto calls = CallLookup::build(*graph);
  if (!calls) return fail(std::move(calls.error()));
  auto report = evaluate_scaling_rules({*policy, collected->definitions, *calls});
  // Parse failures do not fail the run; their count is copied only into a successful report, and a
  // failed evaluation keeps its own error.
  if (report) report->stats.files_failed = collected->files_failed;
  return report;
}

}  // namespace

Result<ScalingReport> analyze_fastapi_scaling(Atlas& atlas) {
  KLOG_SPAN(span, Level::Info, kTarget, "analyze_fastapi_scaling");
  auto report = run(atlas);
  // Errors are only logged here; the caller gets the same result object back.
  if (!report) KLOG(Level::Error, kTarget, "", log::display("error", report.error().message()));
  return report;
}

}  // namespace kolma::atlas
