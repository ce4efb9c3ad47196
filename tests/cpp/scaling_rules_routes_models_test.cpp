// Direct application routes and pydantic model size rules.
#include <doctest/doctest.h>

#include "atlas/analysis/fastapi/route_model_rules.hpp"
#include "scaling_rules_fixture.hpp"

using namespace scaling_test;

// Only `home` and `bare` are reported. `listed` is on a router; `application` has the tag
// "router_application", not "router_app"; `not_a_route` has "router_app" without the route tags;
// `first_tag_counts` lists "router_api" before "router_app".
TEST_CASE("scaling rules: endpoints declared on the application object") {
  const std::vector<LocatedDefinition> defs = {
      Def("home", "main").endpoint("app"),
      Def("bare", "", "bare.py").endpoint("app"),
      Def("listed", "app.items").endpoint("router"),
      Def("first_tag_counts", "app.items").tags({"http_get", "fastapi_route", "router_api", "router_app"}),
      Def("application", "app.items").endpoint("application"),
      Def("not_a_route", "main").tags({"router_app"}),
  };
  FastapiScalingPolicy policy;
  policy.routers.direct_app_route_severity = ScalingSeverity::Low;
  // Reads `policy` by reference, so each call sees the changes made below.
  auto run = [&] { return run_phase(apply_direct_route_rules, policy, defs); };

  auto report = run();
  REQUIRE(report.violations.size() == 2);
  const ScalingViolation& v = report.violations[0];
  CHECK(v.message ==
        "Endpoint 'main.home' uses direct app routes in module 'main' (prefer APIRouter instances for scalable "
        "routing)");
  CHECK(v.suggestion ==
        "Move this endpoint to an APIRouter or explicitly allow this module in "
        "RouterRules.allowed_direct_route_modules");
  CHECK(v.category == "direct_app_route");
  CHECK(v.file_path == "main.py");
  CHECK(v.qualified_name == "main.home");
  CHECK(v.severity == ScalingSeverity::Low);
  CHECK(v.scope == ScopeKind::Endpoint);
  // With an empty module the qualified name is the bare name, with no leading dot, and the module
  // shows as ''.
  CHECK(report.violations[1].message ==
        "Endpoint 'bare' uses direct app routes in module '' (prefer APIRouter instances for scalable routing)");

  // Allowed modules are compared exactly with the module path: a file name, another case or a
  // prefix exempts nothing.
  for (const char* listed : {"main.py", "Main", "mai"}) {
    policy.routers.allowed_direct_route_modules = {listed};
    CHECK(run().violations.size() == 2);
  }
  // "main" exempts `home` alone, leaving `bare`.
  policy.routers.allowed_direct_route_modules = {"main"};
  CHECK(messages(run()) == std::vector<std::string>{report.violations[1].message});

  // Both the warning switch and `routers.enabled` must be on for any report.
  policy.routers.warn_on_direct_app_routes = false;
  CHECK(run().violations.empty());
  policy.routers.warn_on_direct_app_routes = true;
  policy.routers.enabled = false;
  CHECK(run().violations.empty());
}

TEST_CASE("scaling rules: pydantic models with too many fields or validators") {
  const std::vector<LocatedDefinition> defs = {
      Def("Order", "app.models").tags({"pydantic_model"}).counts(5, 3),
      Def("AtLimit", "app.models").tags({"pydantic_model"}).counts(4, 2),
      Def("PlainClass", "app.models").bases({"BaseModel"}).counts(9, 9),
      Def("Uncounted", "app.models").tags({"pydantic_model"}),
  };
  FastapiScalingPolicy policy;
  policy.models.thresholds.max_fields_per_model = 4;
  policy.models.thresholds.max_validators_per_model = 2;
  policy.models.allowlist = {"Order"};  // listed, but no rule reads the list
  // A zero nesting limit adds nothing here.
  policy.models.thresholds.max_nested_model_depth = 0;
  auto run = [&] { return run_phase(apply_model_rules, policy, defs); };

  const auto report = run();
  REQUIRE(report.violations.size() == 2);
  // One violation per exceeded limit, fields before validators, each Medium with scope Dependency
  // and its own suggestion.
  CHECK(report.violations[0] == ScalingViolation{"Pydantic model 'app.models.Order' has 5 fields (max allowed: 4)",
                                                 "app/models.py", "app.models.Order",
                                                 "Consider splitting the model into smaller sub-models or "
                                                 "simplifying its schema",
                                                 "model_max_fields", ScalingSeverity::Medium,
                                                 ScopeKind::Dependency});
  CHECK(report.violations[1] ==
        ScalingViolation{"Pydantic model 'app.models.Order' defines 3 validators (max allowed: 2)", "app/models.py",
                         "app.models.Order",
                         "Reduce validator count by consolidating logic or moving heavy checks into services",
                         "model_max_validators", ScalingSeverity::Medium, ScopeKind::Dependency});

  // No validator limit now; a field limit of 0 reports `Order` (5) and `AtLimit` (4), while
  // `Uncounted` with 0 fields is not above it.
  policy.models.thresholds.max_validators_per_model.reset();
  policy.models.thresholds.max_fields_per_model = 0;
  CHECK(run().violations.size() == 2);  // both counted models; the untagged class is never judged
  // Turning model rules off silences the field check too.
  policy.models.enabled = false;
  CHECK(run().violations.empty());
}
