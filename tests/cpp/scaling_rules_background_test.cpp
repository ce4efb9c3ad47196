// Heavy calls of endpoints and the job-queue test.
#include <doctest/doctest.h>

#include "atlas/analysis/fastapi/background_task_rules.hpp"
#include "scaling_rules_fixture.hpp"

using namespace scaling_test;

// Four endpoints cover an inline heavy call, a queue call after the heavy call, a bare queue
// method and a near-miss queue text; the helper is not an endpoint.
TEST_CASE("scaling rules: heavy endpoint calls with and without a job queue") {
  const std::vector<LocatedDefinition> defs = {
      Def("inline_report", "app.api").endpoint(), Def("queued_report", "app.api").endpoint(),
      Def("bare_queued", "app.api").endpoint(), Def("not_queued", "app.api").endpoint(),
      Def("helper", "app.api")};
  // Each endpoint has its heavy call and any queue call in a block of lines of its own.
  const auto g = graph_of({
      {"app.api.inline_report", "pandas.read_csv", "app/api.py", 3},
      {"app.api.queued_report", "pandas.read_csv", "app/api.py", 10},
      {"app.api.queued_report", "tasks.delay", "app/api.py", 11},  // after the heavy call: still queued
      {"app.api.bare_queued", "delay", "app/api.py", 20},
      {"app.api.bare_queued", "pandas.read_csv", "app/api.py", 21},
      {"app.api.not_queued", "tasks.send_email.delay", "app/api.py", 30},
      {"app.api.not_queued", "pandas.read_csv", "app/api.py", 31},
      {"app.api.helper", "pandas.read_csv", "app/api.py", 40},  // not an endpoint
  });
  FastapiScalingPolicy policy;
  // A prefix pattern, so pandas.read_csv matches it and the insight records "pandas." as the
  // matched pattern.
  CallPattern heavy = pattern("pandas.", true);
  heavy.category = "data_processing";
  heavy.suggestion = "Move to a worker";
  heavy.severity = ScalingSeverity::Medium;
  heavy.allowed_scopes = {ScopeKind::Endpoint};  // scopes are not read here
  policy.background_tasks.heavy_call_patterns = {heavy};
  // From the cases below, enqueuing means a callee that reads exactly tasks.delay or the bare
  // delay; tasks.send_email.delay does not count.
  policy.background_tasks.job_queues = {JobQueuePattern{"celery", "tasks", {"delay"}}};

  // One insight per heavy call of an endpoint, in definition order: the helper is skipped, which
  // leaves four.
  const auto report = run_phase(apply_background_task_rules, policy, defs, g);
  REQUIRE(report.background_insights.size() == 4);
  CHECK(report.background_insights[0] ==
        BackgroundInsight{"app.api.inline_report", "app/api.py", "pandas.read_csv", "pandas.", false, true});
  CHECK(report.background_insights[1].enqueued_via_job_queue);
  CHECK_FALSE(report.background_insights[1].is_inline_heavy_call);
  CHECK(report.background_insights[2].enqueued_via_job_queue);
  CHECK_FALSE(report.background_insights[3].enqueued_via_job_queue);  // only the exact text counts

  const std::string message =
      "Endpoint 'app.api.inline_report' calls 'pandas.read_csv' which matches a heavy_call_patterns entry but does "
      "not enqueue any configured job queue task";
  // Only endpoints with a heavy call and no queue call get a finding, here inline_report and
  // not_queued, each reported under the BackgroundTask scope.
  REQUIRE(report.violations.size() == 2);
  CHECK(report.violations[0] == ScalingViolation{message, "app/api.py", "app.api.inline_report", "Move to a worker",
                                                 "data_processing", ScalingSeverity::Medium,
                                                 ScopeKind::BackgroundTask});
  CHECK(report.violations[1].qualified_name == "app.api.not_queued");

  nlohmann::json json = nlohmann::json::object();
  write_background_insights(json, {report.background_insights[0]});
  CHECK(json == nlohmann::json::parse(R"({"background_insights": [{"qualified_name": "app.api.inline_report",
      "file_path": "app/api.py", "heavy_call": "pandas.read_csv", "matched_pattern": "pandas.",
      "enqueued_via_job_queue": false, "is_inline_heavy_call": true}]})"));

  // Two matching patterns: two insights and two findings for one call.
  policy.background_tasks.heavy_call_patterns.push_back(pattern("pandas.read_csv"));
  policy.background_tasks.job_queues[0].name = "renamed";  // the name plays no part
  // Every matching pattern counts: 4 heavy calls times 2 patterns gives 8 insights, and 2 unqueued
  // endpoints times 2 patterns gives 4 findings.
  const auto twice = run_phase(apply_background_task_rules, policy, defs, g);
  CHECK(twice.background_insights.size() == 8);
  CHECK(twice.violations.size() == 4);

  // With the preference off, insights are still listed in full but no findings are raised.
  policy.background_tasks.prefer_job_queues_for_heavy_tasks = false;
  const auto listed_only = run_phase(apply_background_task_rules, policy, defs, g);
  CHECK(listed_only.background_insights.size() == 8);
  CHECK(listed_only.violations.empty());
}
