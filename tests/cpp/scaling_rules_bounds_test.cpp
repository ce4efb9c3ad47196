// What bounds the scaling rules: a report that would hold a product of two
// inputs fails at its cap, and Ctrl-C ends every phase.
#include <doctest/doctest.h>

#include <functional>

#include "atlas/analysis/fastapi/background_task_rules.hpp"
#include "atlas/analysis/fastapi/blocking_call_rules.hpp"
#include "atlas/analysis/fastapi/insight_sections.hpp"
#include "atlas/analysis/fastapi/resource_rules.hpp"
#include "atlas/analysis/fastapi/route_model_rules.hpp"
#include "core/host_interrupt.hpp"
#include "gil.hpp"
#include "scaling_rules_fixture.hpp"

using namespace scaling_test;
namespace host_interrupt = kolma::core::host_interrupt;

namespace {

// 8 times 8 gives 64 entries, so the entry cap of 63 used below is exactly one short.
constexpr std::size_t kRepeats = 8;  // each product below holds kRepeats * kRepeats entries

// An endpoint calling x.auth on every line, where x.auth makes a token call on
// every line: the endpoint's jwt_calls list the product.
struct Shape {
  const char* name;
  FastapiScalingPolicy policy;
  std::vector<LocatedDefinition> definitions;
  CallGraph graph;
  // Reads the size of the product out of a finished report, so one loop can check every shape the
  // same way.
  std::function<std::size_t(const ScalingReport&)> product;
};

// Eight calls into x.auth, with x.auth making eight distinct token calls, add up to 64 jwt_calls
// on the one endpoint.
Shape auth_calls() {
  std::vector<Edge> edges;
  for (uint32_t i = 0; i < kRepeats; ++i) {
    edges.push_back({"app.api.read", "x.auth", "app/api.py", i + 1});
    edges.push_back({"x.auth", "jwt_decode_" + std::to_string(i), "x.py", i + 1});
  }
  return {"a repeated call into a function making repeated token calls", FastapiScalingPolicy{},
          {Def("read", "app.api").endpoint().is_async()}, graph_of(edges),
          [](const ScalingReport& r) { return r.auth_wiring.at(0).jwt_calls.size(); }};
}

// Settings classes of one module and a method there reading the environment:
// every class collects every read.
Shape settings_reads() {
  std::vector<LocatedDefinition> defs;
  std::vector<Edge> edges;
  for (uint32_t i = 0; i < kRepeats; ++i) {
    // Eight settings classes, each collecting all eight os.getenv reads of Loader.load in the same
    // module, give 64 env hits.
    defs.push_back(Def("Settings" + std::to_string(i), "app.settings").bases({"BaseSettings"}));
    edges.push_back({"app.settings.Loader.load", "os.getenv", "app/settings.py", i + 1});
  }
  defs.push_back(Def("load", "app.settings").kind(DefinitionKind::Method).in_class("Loader"));
  FastapiScalingPolicy policy;
  policy.env_call_patterns = {pattern("os.getenv")};
  return {"settings classes and environment reads", policy, defs, graph_of(edges), [](const ScalingReport& r) {
            std::size_t hits = 0;
            for (const auto& link : r.config_env_links) hits += link.env_hits.size();
            return hits;
          }};
}

// Patterns that match every call, against an endpoint's calls.
Shape empty_patterns() {
  FastapiScalingPolicy policy;
  for (std::size_t i = 0; i < kRepeats; ++i) {
    // Eight patterns against the eight calls added below give 64 external-call findings.
    policy.external_calls.push_back(flagged("", {ScopeKind::Endpoint}, ScalingSeverity::Low));
    policy.external_calls.back().is_prefix_match = true;
  }
  std::vector<Edge> edges;
  for (uint32_t i = 0; i < kRepeats; ++i) edges.push_back({"app.api.read", "call" + std::to_string(i), "app/api.py", i});
  return {"patterns matching every call", policy, {Def("read", "app.api").endpoint().is_async()}, graph_of(edges),
          [](const ScalingReport& r) { return r.external_calls.size(); }};
}

// Builds the lookup over the shape's graph and runs every phase with the given caps; the lookup
// exists only for this call.
Result<ScalingReport> evaluate(const Shape& shape, ReportCaps caps) {
  const CallLookup lookup(shape.graph);
  return evaluate_scaling_rules({shape.policy, shape.definitions, lookup}, caps);
}

}  // namespace

TEST_CASE("scaling rules: a report holding a product of two inputs fails at its cap") {
  for (const Shape& shape : {auth_calls(), settings_reads(), empty_patterns()}) {
    CAPTURE(shape.name);
    // Under the caps the product is listed whole, repeats kept.
    const auto whole = evaluate(shape, {});
    REQUIRE(whole.has_value());
    CHECK(shape.product(*whole) == kRepeats * kRepeats);

    // A cap of 63 entries is one below the 64-entry product, so the run fails instead of returning
    // a truncated report.
    const auto capped = evaluate(shape, {.entries = kRepeats * kRepeats - 1});
    REQUIRE_FALSE(capped.has_value());
    // An exceeded cap is reported as a Database error that names the operation and quotes the cap.
    const auto* db = capped.error().get_if<AtlasError::Database>();
    REQUIRE(db != nullptr);
    CHECK(db->operation == "analyze_fastapi_scaling");
    CHECK(db->message == "the result exceeds the internal limit of 63 report entries");
  }

  // Long texts count as well: a long callee copied into every finding.
  Shape shape = empty_patterns();
  // The 1000-byte callee is copied into the finding of each of the eight patterns, at least 8000
  // bytes of text: this fits a cap of 9000 but not one of 7000.
  shape.graph = graph_of({{"app.api.read", std::string(1000, 'x'), "app/api.py", 1}});
  CHECK(evaluate(shape, {.text_bytes = 9000}).has_value());
  const auto capped = evaluate(shape, {.text_bytes = 7000});
  REQUIRE_FALSE(capped.has_value());
  CHECK(capped.error().message() ==
        "Database error in analyze_fastapi_scaling: the result exceeds the internal limit of 7000 bytes of report "
        "text");
}

TEST_CASE("scaling rules: Ctrl-C ends every phase") {
  // gil stays alive for the whole test, so every Python error-state call below runs while it
  // exists.
  kolma_test::Gil gil;
  // Each phase is given input it would act on: a resource kind, a blocking call, a heavy prefix, a
  // one-field model limit, an endpoint and a middleware function.
  FastapiScalingPolicy policy = FastapiScalingPolicy::built_in();
  ResourceKindRule db;
  db.kind = "db";
  db.create_call_patterns = {pattern("create_engine")};
  policy.dependencies.resources = {db};
  policy.endpoints.blocking_calls = {flagged("time.sleep", {ScopeKind::Endpoint}, ScalingSeverity::High)};
  policy.background_tasks.heavy_call_patterns = {pattern("pandas.", true)};
  policy.models.thresholds.max_fields_per_model = 1;
  const std::vector<LocatedDefinition> defs = {Def("read", "app.api").endpoint("app"),
                                               Def("mw", "app.api").middleware(),
                                               Def("Item", "app.api").tags({"pydantic_model"}).counts(3, 0)};
  const CallGraph graph = graph_of({{"app.api.read", "time.sleep"}, {"app.api.mw", "time.sleep"}});
  const CallLookup lookup(graph);
  using Phase = Status (*)(const ScalingInputs&, ScalingReport&, ScalingBounds&);
  for (const Phase phase : {Phase{apply_endpoint_rules}, Phase{apply_resource_rules}, Phase{apply_direct_route_rules},
                            Phase{apply_model_rules}, Phase{apply_blocking_call_rules},
                            Phase{apply_middleware_rules}, Phase{apply_background_task_rules},
                            Phase{collect_insight_sections}}) {
    ScalingReport report;
    ScalingBounds bounds;
    PyErr_SetInterrupt();  // as the host's SIGINT handler does
    // Each phase starts with the interrupt already pending, and it must return Interrupted instead
    // of a report.
    const Status status = phase(ScalingInputs{policy, defs, lookup}, report, bounds);
    REQUIRE_FALSE(status.has_value());
    CHECK(status.error().get_if<AtlasError::Interrupted>() != nullptr);
    // Once restore succeeds the KeyboardInterrupt is the current Python error again; clearing it
    // means the next phase starts without one.
    REQUIRE(host_interrupt::restore());
    CHECK(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
    PyErr_Clear();
  }
}
