// Blocking and CPU-bound calls of endpoints, middleware rules and the
// middleware stack.
#include <doctest/doctest.h>

#include "atlas/analysis/fastapi/blocking_call_rules.hpp"
#include "scaling_rules_fixture.hpp"

using namespace scaling_test;

// One endpoint and one helper call time.sleep, and the endpoint also calls time.sleep_ms, so the
// result shows which pattern kinds and which callers produce findings.
TEST_CASE("scaling rules: blocking and CPU-bound calls count where their scopes say so") {
  const std::vector<LocatedDefinition> defs = {Def("get_items", "app.api").endpoint(),
                                               Def("helper", "app.api")};
  const auto g = graph_of({{"app.api.get_items", "time.sleep", "app/api.py", 3},
                           {"app.api.get_items", "time.sleep_ms", "app/api.py", 4},
                           {"app.api.helper", "time.sleep", "app/api.py", 9}});
  FastapiScalingPolicy policy;
  // flagged takes the name, the scopes, the severity, the category and the suggestion, which
  // reappear in the finding below.
  CallPattern sleep =
      flagged("time.sleep", {ScopeKind::Endpoint}, ScalingSeverity::Critical, "blocking_io", "Use asyncio.sleep");
  CallPattern unscoped = pattern("time.sleep");
  // A prefix pattern allowed only in Lifespan, so an endpoint call that it matches falls outside
  // its scope.
  CallPattern allowed_elsewhere = pattern("time.", true);
  allowed_elsewhere.allowed_scopes = {ScopeKind::Lifespan};
  policy.endpoints.blocking_calls = {sleep, unscoped, allowed_elsewhere};
  policy.endpoints.cpu_bound_calls = {flagged("time.sleep", {ScopeKind::Endpoint}, ScalingSeverity::Low)};

  const auto report = run_phase(apply_blocking_call_rules, policy, defs, g);
  const std::string blocking =
      "Endpoint 'app.api.get_items' calls 'time.sleep' which matches a configured blocking_calls pattern";
  // Findings are grouped by call in line order, with blocking patterns before cpu-bound ones.
  // time.sleep_ms matches only the time. prefix pattern, because the other patterns are exact, and
  // the helper's call yields nothing.
  CHECK(messages(report) ==
        std::vector<std::string>{
            blocking, blocking,
            "Endpoint 'app.api.get_items' calls 'time.sleep' which matches a configured cpu_bound_calls pattern",
            "Endpoint 'app.api.get_items' calls 'time.sleep_ms' which matches a configured blocking_calls pattern"});
  CHECK(report.violations[0] == ScalingViolation{blocking, "app/api.py", "app.api.get_items", "Use asyncio.sleep",
                                                 "blocking_io", ScalingSeverity::Critical, ScopeKind::Endpoint});
  // The second finding comes from a pattern that sets no category, so the category is empty and
  // the severity reads High.
  CHECK_FALSE(report.violations[1].category);
  CHECK(report.violations[1].severity == ScalingSeverity::High);
  CHECK(report.violations[2].severity == ScalingSeverity::Low);

  // Turning the endpoint rules off silences both the blocking list and the cpu-bound list.
  policy.endpoints.enabled = false;
  CHECK(run_phase(apply_blocking_call_rules, policy, defs, g).violations.empty());
}

TEST_CASE("scaling rules: middleware classes, layers and blocking calls") {
  // Timing lists BaseHTTPMiddleware twice; Derived reaches it only through Timing, and the
  // base-class findings below name Timing alone, once.
  const std::vector<LocatedDefinition> defs = {
      Def("Timing", "app.mw").bases({"Base", "BaseHTTPMiddleware", "BaseHTTPMiddleware"}).kind(DefinitionKind::Class),
      Def("Derived", "app.mw").bases({"Timing"}).kind(DefinitionKind::Class),
      Def("log_requests", "app.mw").middleware("app").lines(20, 30).is_async(),
      Def("add_header", "app.mw").middleware("api").lines(5, 9),
      Def("late", "app.b").middleware().lines(1, 2),
  };
  const auto g = graph_of({{"app.mw.log_requests", "requests.get", "app/mw.py", 22},
                           {"app.mw.log_requests", "print", "app/mw.py", 23}});
  FastapiScalingPolicy policy;
  policy.middleware.base_http_middleware_severity = ScalingSeverity::Critical;
  // Three middleware functions against a limit of 2 produce the layer-count finding.
  policy.middleware.max_middleware_layers = 2;
  policy.middleware.blocking_calls = {
      flagged("requests.get", {ScopeKind::Middleware}, ScalingSeverity::High, "blocking_http", "Use httpx"),
      pattern("requests.get")};
  // Runs only the middleware phase, which yields both the findings and the sorted middleware
  // stack.
  const auto report = run_phase(apply_middleware_rules, policy, defs, g);

  // There are three findings: the base class, the layer count and one blocking call.
  REQUIRE(report.violations.size() == 3);
  CHECK(report.violations[0] ==
        ScalingViolation{"Class 'app.mw.Timing' extends BaseHTTPMiddleware; prefer simpler function-based middleware "
                         "or lighter wrappers for scalability",
                         "app/mw.py", "app.mw.Timing", std::nullopt, "base_http_middleware",
                         ScalingSeverity::Critical, ScopeKind::Middleware});
  // The layer finding has no file, name or suggestion. Its severity is Medium, because the
  // configured Critical applies only to the base-class finding.
  CHECK(report.violations[1] == ScalingViolation{"Project defines 3 FastAPI middleware layers (max allowed: 2)",
                                                 std::nullopt, std::nullopt, std::nullopt, "max_middleware_layers",
                                                 ScalingSeverity::Medium, ScopeKind::Middleware});
  // Although two patterns match requests.get, only the flagged one produces this finding, and
  // print matches nothing.
  CHECK(report.violations[2] ==
        ScalingViolation{"Middleware 'app.mw.log_requests' calls 'requests.get' which matches a configured "
                         "blocking_calls pattern",
                         "app/mw.py", "app.mw.log_requests", "Use httpx", "blocking_http", ScalingSeverity::High,
                         ScopeKind::Middleware});

  // By file, then line: "app/b.py" < "app/mw.py".
  REQUIRE(report.middleware_stack.size() == 3);
  CHECK(report.middleware_stack[0].qualified_name == "app.b.late");
  CHECK(report.middleware_stack[1].qualified_name == "app.mw.add_header");
  const MiddlewareStackEntry& logged = report.middleware_stack[2];
  // The entry keeps the line range, the async flag, the router name and each matched blocking call
  // with its pattern, category and severity.
  CHECK(logged == MiddlewareStackEntry{"app.mw.log_requests", "app/mw.py", "app", true, 20, 30,
                                       {{"requests.get", "requests.get", "blocking_http", ScalingSeverity::High}}});
  CHECK(report.middleware_stack[1].router_name == "api");

  ReportJson json = ReportJson::object();
  // The writer keeps the order it is given, and late, which was declared without a router, is
  // written with router_name "app".
  write_middleware_stack(json, {logged, report.middleware_stack[0]});
  CHECK(json == nlohmann::json::parse(R"({"middleware_stack": [
      {"qualified_name": "app.mw.log_requests", "file_path": "app/mw.py", "router_name": "app", "is_async": true,
       "line_start": 20, "line_end": 30, "blocking_calls": [
         {"callee": "requests.get", "pattern": "requests.get", "category": "blocking_http", "severity": "High"}]},
      {"qualified_name": "app.b.late", "file_path": "app/b.py", "router_name": "app", "is_async": false,
       "line_start": 1, "line_end": 2, "blocking_calls": []}]})"));

  // Switched off: no findings, but the stack still lists the blocking calls.
  policy.middleware.enabled = false;
  const auto off = run_phase(apply_middleware_rules, policy, defs, g);
  CHECK(off.violations.empty());
  // The stack does not depend on the enabled switch.
  CHECK(off.middleware_stack == report.middleware_stack);
}

// Builds entries that differ only in file, line and name, so the resulting order shows how each
// key is compared.
TEST_CASE("scaling rules: the middleware stack sorts by file bytes, then line, then name") {
  auto entry = [](std::string file, uint32_t line, std::string name) {
    return MiddlewareStackEntry{std::move(name), std::move(file), std::nullopt, false, line, line, {}};
  };
  std::vector<MiddlewareStackEntry> stack = {entry("a/b.pyi", 1, "x"), entry("a/b/c.py", 1, "x"),
                                             entry("a/b.py", 7, "b"), entry("a/b.py", 7, "a"),
                                             entry("a/b.py", 3, "z")};
  // Paths compare byte by byte: "a/b.py" is a prefix of "a/b.pyi" and so comes first, and
  // "a/b.pyi" sorts before "a/b/c.py" because '.' is below '/'. Ties fall to the line, then the
  // name.
  sort_middleware_stack(stack);
  std::vector<std::string> order;
  for (const auto& e : stack) order.push_back(e.file_path + ":" + std::to_string(e.line_start) + ":" + e.qualified_name);
  CHECK(order == std::vector<std::string>{"a/b.py:3:z", "a/b.py:7:a", "a/b.py:7:b", "a/b.pyi:1:x", "a/b/c.py:1:x"});
}
