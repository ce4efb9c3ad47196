// Reading FastAPI scaling policies: accepted documents, refused ones with
// their exact texts, and the built-in policy.
#include <doctest/doctest.h>

#include <functional>
#include <string>

#include "atlas/analysis/fastapi/scaling_policy.hpp"

using namespace kolma::atlas;

namespace {

std::string refusal(const std::string& yaml) {
  auto p = FastapiScalingPolicy::from_yaml(yaml);
  REQUIRE_MESSAGE(!p.has_value(), "accepted: " << yaml);
  return p.error();
}

FastapiScalingPolicy accepted(const std::string& yaml) {
  auto p = FastapiScalingPolicy::from_yaml(yaml);
  REQUIRE_MESSAGE(p.has_value(), yaml << " -> " << (p ? "" : p.error()));
  return *p;
}

FastapiScalingPolicy with_version(std::string version) {
  FastapiScalingPolicy p;
  p.version = std::move(version);
  return p;
}

constexpr const char* kSeverities = "one of `Critical`, `High`, `Medium`, `Low`";
constexpr const char* kScopes = "one of `endpoint`, `dependency`, `lifespan`, `middleware`, `background_task`";

}  // namespace

TEST_CASE("scaling policy: accepted documents") {
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(const FastapiScalingPolicy&)> check;
  };
  const Case cases[] = {
      {"only a version: section defaults, empty call lists", "version: \"1.0\"\n",
       [](const FastapiScalingPolicy& p) {
         CHECK(p == FastapiScalingPolicy{});
         CHECK(p.endpoints.warn_on_sync_handlers);
         CHECK(p.routers.warn_on_direct_app_routes);
         CHECK(p.middleware.warn_on_base_http_middleware);
         CHECK(p.background_tasks.prefer_job_queues_for_heavy_tasks);
         CHECK(p.external_calls.empty());
         CHECK(p.db_query_calls.empty());
         CHECK(p.env_call_patterns.empty());
       }},
      {"version is any scalar as written", "version: 1.0\n",
       [](const FastapiScalingPolicy& p) { CHECK(p.version == "1.0"); }},
      {"version 2", "version: 2", [](const FastapiScalingPolicy& p) { CHECK(p.version == "2"); }},
      {"version ~", "version: ~", [](const FastapiScalingPolicy& p) { CHECK(p.version == "~"); }},
      {"version empty", "version:", [](const FastapiScalingPolicy& p) { CHECK(p.version.empty()); }},
      {"present sections turn the four warnings off",
       "version: v\nendpoints:\nrouters: {}\nmiddleware: {}\nbackground_tasks:\n",
       [](const FastapiScalingPolicy& p) {
         FastapiScalingPolicy want = with_version("v");
         want.endpoints.warn_on_sync_handlers = false;
         want.routers.warn_on_direct_app_routes = false;
         want.middleware.warn_on_base_http_middleware = false;
         want.background_tasks.prefer_job_queues_for_heavy_tasks = false;
         CHECK(p == want);
       }},
      {"the warnings set explicitly inside their sections",
       "version: v\nendpoints: {warn_on_sync_handlers: True, sync_handler_severity: \"High\"}\n"
       "routers: {warn_on_direct_app_routes: TRUE}\nenabled: false\n",
       [](const FastapiScalingPolicy& p) {
         CHECK(p.endpoints.warn_on_sync_handlers);
         CHECK(p.endpoints.sync_handler_severity == ScalingSeverity::High);
         CHECK(p.routers.warn_on_direct_app_routes);
         CHECK_FALSE(p.enabled);
       }},
      {"optional counts: null forms, empty, zero, every base",
       "version: v\nendpoints:\n  thresholds:\n    max_sync_endpoints: ~\n    max_endpoints_per_module: 0\n"
       "    max_endpoints_per_router: 0x10\nrouters: {thresholds: {max_endpoints_per_module: 0o17, "
       "max_endpoints_per_router: +0b101}}\nmiddleware: {max_middleware_layers: 18446744073709551615}\n"
       "models:\n  thresholds:\n    max_fields_per_model: 20\n    max_nested_model_depth:\n",
       [](const FastapiScalingPolicy& p) {
         CHECK(p.endpoints.thresholds == EndpointThresholds{std::nullopt, 0, 16});
         CHECK(p.routers.thresholds == RouterThresholds{15, 5});
         CHECK(p.middleware.max_middleware_layers == SIZE_MAX);
         CHECK(p.models.thresholds == ModelThresholds{20, std::nullopt, std::nullopt});
       }},
      {"a call pattern with every key, scopes in file order with repeats",
       "version: v\nexternal_calls:\n  - pattern: requests.get\n    is_prefix_match: true\n    severity: Low\n"
       "    category: http\n    suggestion: 'use httpx'\n    allowed_scopes: [dependency, 'lifespan', dependency]\n"
       "    forbidden_scopes: [background_task, middleware, endpoint]\n",
       [](const FastapiScalingPolicy& p) {
         REQUIRE(p.external_calls.size() == 1);
         CHECK(p.external_calls[0] ==
               CallPattern{"requests.get", true, ScalingSeverity::Low, "http", "use httpx",
                           {ScopeKind::Dependency, ScopeKind::Lifespan, ScopeKind::Dependency},
                           {ScopeKind::BackgroundTask, ScopeKind::Middleware, ScopeKind::Endpoint}});
       }},
      {"a pattern with only its required key; optional texts null or quoted null",
       "version: v\ndb_query_calls: [{pattern: a}, {pattern: b, category: ~, suggestion: 'null'}, "
       "{pattern: c, category: , suggestion: Null}]\nenv_call_patterns:\n",
       [](const FastapiScalingPolicy& p) {
         REQUIRE(p.db_query_calls.size() == 3);
         CHECK(p.db_query_calls[0] == CallPattern{"a"});
         CHECK(p.db_query_calls[0].severity == ScalingSeverity::High);
         CHECK_FALSE(p.db_query_calls[1].category.has_value());
         CHECK(p.db_query_calls[1].suggestion == "null");
         CHECK_FALSE(p.db_query_calls[2].category.has_value());
         CHECK_FALSE(p.db_query_calls[2].suggestion.has_value());
         CHECK(p.env_call_patterns.empty());
       }},
      {"resources, lifespan, job queues and the model allowlist",
       "version: v\ndependencies:\n  enabled: false\n  resources:\n    - kind: db\n"
       "      create_call_patterns: [{pattern: create_engine, is_prefix_match: false}]\n"
       "      module_prefixes: [app.db]\n      allowed_scopes: [lifespan]\n      severity_outside_allowed: Critical\n"
       "    - kind: cache\n  require_yield_for_kinds: [db]\n  forbid_inline_resources_in_endpoints: [db, cache]\n"
       "lifespan: {require_lifespan_for_kinds: [db], ignore_modules: [tests]}\n"
       "background_tasks:\n  heavy_call_patterns: [{pattern: pandas.}]\n"
       "  job_queues: [{name: celery, package: celery, enqueue_functions: [delay, apply_async]}, "
       "{package: rq, name: rq}]\nmodels: {allowlist: [1, 2.5, x]}\n",
       [](const FastapiScalingPolicy& p) {
         CHECK_FALSE(p.dependencies.enabled);
         REQUIRE(p.dependencies.resources.size() == 2);
         CHECK(p.dependencies.resources[0] ==
               ResourceKindRule{"db", {CallPattern{"create_engine"}}, {"app.db"}, {ScopeKind::Lifespan},
                                ScalingSeverity::Critical});
         CHECK(p.dependencies.resources[1] == ResourceKindRule{"cache"});
         CHECK(p.dependencies.require_yield_for_kinds == std::vector<std::string>{"db"});
         CHECK(p.dependencies.forbid_inline_resources_in_endpoints == std::vector<std::string>{"db", "cache"});
         CHECK(p.lifespan == LifespanRules{true, {"db"}, {"tests"}});
         CHECK(p.background_tasks.heavy_call_patterns == std::vector<CallPattern>{CallPattern{"pandas."}});
         CHECK(p.background_tasks.job_queues ==
               std::vector<JobQueuePattern>{{"celery", "celery", {"delay", "apply_async"}}, {"rq", "rq", {}}});
         CHECK_FALSE(p.background_tasks.prefer_job_queues_for_heavy_tasks);
         CHECK(p.models.allowlist == std::vector<std::string>{"1", "2.5", "x"});
       }},
      {"unknown keys are skipped whatever they hold",
       "Version: 9\ncomment: [a, {b: c}]\nextra_rules:\n  - {x: [1, 2]}\nversion: v\n"
       "endpoints: {Enabled: nonsense, enabled: false}\n",
       [](const FastapiScalingPolicy& p) {
         CHECK(p.version == "v");
         CHECK_FALSE(p.endpoints.enabled);
       }},
      {"an alias reads as the node it names",
       "x-pattern: &slow {pattern: time.sleep, severity: Critical}\nversion: v\n"
       "endpoints: {blocking_calls: [*slow]}\nmiddleware: {blocking_calls: [*slow, *slow]}\n",
       [](const FastapiScalingPolicy& p) {
         const CallPattern slow{"time.sleep", false, ScalingSeverity::Critical};
         CHECK(p.endpoints.blocking_calls == std::vector<CallPattern>{slow});
         CHECK(p.middleware.blocking_calls == std::vector<CallPattern>{slow, slow});
       }},
  };
  for (const Case& c : cases) {
    SUBCASE(c.name) { c.check(accepted(c.yaml)); }
  }
}

TEST_CASE("scaling policy: refused documents name the fault, its key path and its position") {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const std::string sev = kSeverities, scope = kScopes;
  const Case cases[] = {
      // The document root: no path, and no position at line 1 column 1.
      {"", "missing field `version`"},
      {"# only comments\n\n# here\n", "missing field `version`"},
      {"Version: 1\n", "missing field `version`"},
      {"~\n", "invalid type: unit value, expected struct FastapiScalingPolicy"},
      {"- version\n", "invalid type: sequence, expected struct FastapiScalingPolicy"},
      {"version: 1\nversion: 2\n", "duplicate field `version`"},
      {"version: 1\n? [a]\n: b\n", "invalid type: sequence, expected field identifier at line 2 column 3"},
      {"version: 1\n---\nversion: 2\n", "deserializing from YAML containing more than one document is not supported"},
      // Texts and flags.
      {"version:\n  - 1\n", "version: invalid type: sequence, expected a string at line 2 column 3"},
      {"version: 1\nenabled: yes\n", "enabled: invalid type: string \"yes\", expected a boolean at line 2 column 10"},
      {"version: 1\nenabled: \"true\"\n",
       "enabled: invalid type: string \"true\", expected a boolean at line 2 column 10"},
      {"version: 1\nenabled: 1\n", "enabled: invalid type: integer `1`, expected a boolean at line 2 column 10"},
      {"version: 1\nenabled:\n", "enabled: invalid type: unit value, expected a boolean at line 2 column 9"},
      {"version: 1\nmodels: {allowlist: [a, {b: c}]}\n",
       "models.allowlist[1]: invalid type: map, expected a string at line 2 column 25"},
      // Enumerations.
      {"version: 1\nendpoints:\n  sync_handler_severity: high\n",
       "endpoints.sync_handler_severity: unknown variant `high`, expected " + sev + " at line 3 column 26"},
      {"version: 1\nrouters: {direct_app_route_severity: ~}\n",
       "routers.direct_app_route_severity: unknown variant `~`, expected " + sev + " at line 2 column 38"},
      {"version: 1\nmiddleware: {base_http_middleware_severity: [High]}\n",
       "middleware.base_http_middleware_severity: invalid type: sequence, expected a YAML tag starting with '!' at "
       "line 2 column 45"},
      {"version: 1\nexternal_calls:\n  - pattern: x\n    allowed_scopes: [Endpoint]\n",
       "external_calls[0].allowed_scopes[0]: unknown variant `Endpoint`, expected " + scope + " at line 4 column 22"},
      // Counts.
      {"version: 1\nendpoints: {thresholds: {max_sync_endpoints: -1}}\n",
       "endpoints.thresholds.max_sync_endpoints: invalid type: integer `-1`, expected an unsigned integer at line 2 "
       "column 46"},
      {"version: 1\nmodels: {thresholds: {max_fields_per_model: 18446744073709551616}}\n",
       "models.thresholds.max_fields_per_model: invalid value: integer `18446744073709551616`, expected an unsigned "
       "integer no greater than 18446744073709551615 at line 2 column 45"},
      {"version: 1\nmiddleware:\n  max_middleware_layers: '5'\n",
       "middleware.max_middleware_layers: invalid type: string \"5\", expected an unsigned integer at line 3 column 26"},
      {"version: 1\nmiddleware:\n  max_middleware_layers: 2.5\n",
       "middleware.max_middleware_layers: invalid type: floating point `2.5`, expected an unsigned integer at line 3 "
       "column 26"},
      // Records and lists.
      {"version: 1\nendpoints: ~\n", "endpoints: invalid type: unit value, expected struct EndpointRules at line 2 column 12"},
      {"version: 1\nmodels: [a]\n", "models: invalid type: sequence, expected struct ModelRules at line 2 column 9"},
      {"version: 1\nexternal_calls: ~\n", "external_calls: invalid type: unit value, expected a sequence at line 2 column 17"},
      {"version: 1\nexternal_calls: {pattern: x}\n",
       "external_calls: invalid type: map, expected a sequence at line 2 column 17"},
      {"version: 1\nexternal_calls:\n  - severity: Low\n", "external_calls[0]: missing field `pattern` at line 3 column 5"},
      {"version: 1\ndb_query_calls: [x]\n",
       "db_query_calls[0]: invalid type: string \"x\", expected struct CallPattern at line 2 column 18"},
      {"version: 1\ndependencies: {resources: [{create_call_patterns: []}]}\n",
       "dependencies.resources[0]: missing field `kind` at line 2 column 28"},
      {"version: 1\nbackground_tasks: {job_queues: [{}]}\n",
       "background_tasks.job_queues[0]: missing field `name` at line 2 column 33"},
      {"version: 1\nbackground_tasks: {job_queues: [{name: q}]}\n",
       "background_tasks.job_queues[0]: missing field `package` at line 2 column 33"},
      {"version: 1\nmodels:\n  enabled: true\n  enabled: true\n", "models: duplicate field `enabled` at line 3 column 3"},
      // Values are read in document order; missing keys only after the mapping.
      {"endpoints: {enabled: yes}\n",
       "endpoints.enabled: invalid type: string \"yes\", expected a boolean at line 1 column 22"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.yaml);
    CHECK(refusal(c.yaml) == c.message);
  }
}

TEST_CASE("scaling policy: syntax errors and hostile documents are refused") {
  CHECK(refusal("version: 'open\n").find("line") != std::string::npos);
  CHECK(refusal("version: 1\nx: *nowhere\n").starts_with("unknown anchor `nowhere`"));
  const std::string deep = "version: 1\nx: " + std::string(200, '[') + std::string(200, ']') + "\n";
  CHECK(refusal(deep).starts_with("nesting deeper than 128 levels"));
  // Each level doubles the expanded size: a few hundred bytes written, far
  // more than memory once expanded.
  std::string laughs = "version: 1\na0: &a0 [lol, lol]\n";
  for (int i = 1; i < 40; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
              std::to_string(i - 1) + "]\n";
  }
  CHECK(refusal(laughs) == "YAML aliases expand beyond the allowed document size");
}

TEST_CASE("scaling policy: the built-in policy") {
  const FastapiScalingPolicy p = FastapiScalingPolicy::built_in();
  // Everything but the three call lists is the default of a missing section.
  FastapiScalingPolicy sections = p;
  sections.external_calls.clear();
  sections.db_query_calls.clear();
  sections.env_call_patterns.clear();
  CHECK(sections == FastapiScalingPolicy{});
  CHECK(p.version == "1.0");

  using enum ScalingSeverity;
  struct Row {
    const char* pattern;
    const char* category;
    ScalingSeverity severity;
    bool forbidden_in_endpoints;
  };
  auto check_list = [](const std::vector<CallPattern>& list, std::initializer_list<Row> rows) {
    REQUIRE(list.size() == rows.size());
    std::size_t i = 0;
    for (const Row& r : rows) {
      const CallPattern& got = list[i++];
      CAPTURE(got.pattern);
      CHECK(got.pattern == r.pattern);
      CHECK(got.category == r.category);
      CHECK(got.severity == r.severity);
      CHECK(got.is_prefix_match);
      CHECK(got.allowed_scopes.empty());
      CHECK(got.forbidden_scopes ==
            (r.forbidden_in_endpoints ? std::vector<ScopeKind>{ScopeKind::Endpoint} : std::vector<ScopeKind>{}));
      CHECK(got.suggestion.has_value());
    }
  };
  check_list(p.external_calls, {{"requests.", "external_http", Medium, true},
                                {"httpx.", "external_http", Medium, true},
                                {"session.commit", "db_commit", High, true},
                                {"Session.commit", "db_commit", High, true},
                                {"sessionmaker", "db_pooling", Medium, false},
                                {"async_sessionmaker", "db_pooling", Medium, false},
                                {"create_engine", "db_engine", Medium, false},
                                {"async_engine", "db_engine", Medium, false}});
  check_list(p.db_query_calls, {{"session.execute", "db_query", High, true},
                                {"Session.execute", "db_query", High, true},
                                {"session.commit", "db_commit", High, true},
                                {"Session.commit", "db_commit", High, true},
                                {"sessionmaker", "db_pooling", Medium, false},
                                {"async_sessionmaker", "db_pooling", Medium, false},
                                {"create_engine", "db_engine", Medium, false},
                                {"async_engine", "db_engine", Medium, false},
                                {"sqlalchemy.orm.sessionmaker", "db_pooling", Medium, false},
                                {"sqlalchemy.orm.async_sessionmaker", "db_pooling", Medium, false},
                                {"sqlalchemy.create_engine", "db_engine", Medium, false},
                                {"sqlalchemy.ext.asyncio.create_async_engine", "db_engine", Medium, false}});
  check_list(p.env_call_patterns,
             {{"os.getenv", "env_access", Medium, false}, {"os.environ.get", "env_access", Medium, false}});
  // The shared database entries are the same in both lists, advice included.
  for (std::size_t i = 2; i < 8; ++i) CHECK(p.external_calls[i] == p.db_query_calls[i]);
  CHECK(p.external_calls[0].suggestion ==
        "Perform external HTTP work asynchronously or via background jobs where possible");
  CHECK(p.db_query_calls[11].suggestion == "Construct async engines once at startup and reuse via dependency injection");
  CHECK(p.env_call_patterns[1].suggestion ==
        "Centralize environment access in settings classes and avoid scattering os.environ lookups");
}
