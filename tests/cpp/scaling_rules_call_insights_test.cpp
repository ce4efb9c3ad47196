// Side effects, outside-service, database and environment sections.
#include <doctest/doctest.h>

#include "atlas/analysis/fastapi/insight_sections.hpp"
#include "scaling_rules_fixture.hpp"

using namespace scaling_test;

namespace {

// Runs only the insight-sections phase, so the report's other sections stay empty.
ScalingReport run(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& defs, const CallGraph& g) {
  return run_phase(collect_insight_sections, policy, defs, g);
}

}  // namespace

// Three endpoints and one helper make commits, create a session maker, send HTTP requests and read
// the environment, all against the built-in call lists.
TEST_CASE("scaling rules: the built-in call lists over endpoint calls") {
  const std::vector<LocatedDefinition> defs = {Def("save", "app.api").endpoint(),
                                               Def("pool", "app.api").endpoint(),
                                               Def("fetch", "app.api").endpoint(), Def("helper", "app.api")};
  const auto g = graph_of({
      {"app.api.save", "session.commit", "app/api.py", 3},
      {"app.api.save", "db.commit", "app/api.py", 4},
      {"app.api.save", "self.session.commit", "app/api.py", 5},
      {"app.api.pool", "async_sessionmaker", "app/api.py", 10},
      {"app.api.fetch", "requests.get", "app/api.py", 20},
      {"app.api.fetch", "requests.get", "app/api.py", 21},
      {"app.api.fetch", "os.getenv", "app/api.py", 22},
      {"app.api.helper", "Session.commit", "app/api.py", 30},
  });
  const auto report = run(FastapiScalingPolicy::built_in(), defs, g);

  // One side effect: session.commit matches, while db.commit and self.session.commit do not, and
  // the helper is not an endpoint.
  REQUIRE(report.side_effects.size() == 1);
  CHECK(report.side_effects[0] == SideEffectFinding{"app.api.save", "app/api.py", "session.commit", "commit"});

  const CallPatternFinding commit{"app.api.save", "app/api.py", "session.commit", "session.commit", "db_commit",
                                  ScalingSeverity::High};
  const CallPatternFinding http{"app.api.fetch", "app/api.py", "requests.get", "requests.", "external_http",
                                ScalingSeverity::Medium};
  // External calls keep repeats in call order: the commit under db_commit, then each requests.get
  // line.
  CHECK(report.external_calls == std::vector<CallPatternFinding>{commit, http, http});
  CHECK(report.db_queries == std::vector<CallPatternFinding>{commit});
  CHECK(report.env_links.empty());  // the env patterns carry no scope lists

  // Substring matching: "self.session.commit" holds "session.commit", and
  // async_sessionmaker holds sessionmaker.
  CHECK(report.db_patterns ==
        std::vector<DbPatternFinding>{
            {"app.api.save", "app/api.py", "session.commit", "db_commit", ScalingSeverity::High},
            {"app.api.save", "app/api.py", "self.session.commit", "db_commit", ScalingSeverity::High},
            {"app.api.pool", "app/api.py", "async_sessionmaker", "db_pooling", ScalingSeverity::Medium},
            {"app.api.pool", "app/api.py", "async_sessionmaker", "db_pooling", ScalingSeverity::Medium}});

  // Each writer adds its own key, and empty input still gives an empty array.
  nlohmann::json json = nlohmann::json::object();
  write_side_effects(json, report.side_effects);
  write_external_calls(json, {http});
  write_db_queries(json, {});
  write_env_links(json, {});
  write_db_patterns(json, {report.db_patterns[0]});
  CHECK(json == nlohmann::json::parse(R"({
      "side_effects": [{"qualified_name": "app.api.save", "file_path": "app/api.py", "callee": "session.commit",
                        "category": "commit"}],
      "external_calls": [{"qualified_name": "app.api.fetch", "file_path": "app/api.py", "callee": "requests.get",
                          "pattern": "requests.", "category": "external_http", "severity": "Medium"}],
      "db_queries": [], "env_links": [],
      "db_patterns": [{"qualified_name": "app.api.save", "file_path": "app/api.py", "callee": "session.commit",
                       "category": "db_commit", "severity": "High"}]})"));

  // With no definitions there is no endpoint, so the same graph yields nothing.
  CHECK(run(FastapiScalingPolicy::built_in(), {}, g).side_effects.empty());
  // A default-constructed policy leaves the pattern sections empty, yet the commit is still
  // reported as a side effect.
  FastapiScalingPolicy bare;
  const auto quiet = run(bare, defs, g);
  CHECK(quiet.side_effects.size() == 1);
  CHECK(quiet.external_calls.empty());
  CHECK(quiet.db_queries.empty());
  CHECK(quiet.db_patterns.empty());
}

TEST_CASE("scaling rules: call-pattern findings need a violated scope") {
  const std::vector<LocatedDefinition> defs = {Def("get_items", "app.api").endpoint()};
  const auto g = graph_of({{"app.api.get_items", "cache.get"}});
  FastapiScalingPolicy policy;
  // The unscoped pattern produces no finding; elsewhere allows only Dependency, so an endpoint
  // call falls outside it.
  CallPattern unscoped = pattern("cache.get");
  CallPattern elsewhere = pattern("cache.get");
  elsewhere.allowed_scopes = {ScopeKind::Dependency};
  elsewhere.category = "cache";
  policy.external_calls = {unscoped, elsewhere};
  const auto report = run(policy, defs, g);
  REQUIRE(report.external_calls.size() == 1);
  CHECK(report.external_calls[0].category == "cache");
}

TEST_CASE("scaling rules: database patterns read the endpoint's own file by name") {
  const std::vector<LocatedDefinition> defs = {Def("list_items", "app.api", "app/api.py").endpoint(),
                                               Def("a", "a", "a.py").endpoint()};
  // Only the first two edges come from a caller named list_items in app/api.py; the others differ
  // in file or, for data.a, in name.
  const auto g = graph_of({
      {"app.api.list_items", "session.execute()()", "app/api.py", 3},
      {"app.api.Items.list_items", "session.execute", "app/api.py", 9},  // same name, same file; sorts first
      {"other.list_items", "session.execute", "other.py", 4},            // same name, other file
      {"data.a", "session.execute", "data.py", 1},                       // "a.py" is only a substring
  });
  FastapiScalingPolicy policy;
  // The two patterns overlap: "execute" also matches every session.execute call, which doubles
  // each finding.
  policy.db_query_calls = {pattern("session.execute"), pattern("execute")};
  policy.db_query_calls[1].category = "db_exec";
  const auto report = run(policy, defs, g);
  // Each callee is tried against both patterns in list order and reported as written, parentheses
  // included. The Items caller's call comes first because 'I' sorts before 'l'.
  CHECK(report.db_patterns ==
        std::vector<DbPatternFinding>{
            {"app.api.list_items", "app/api.py", "session.execute", "db_query", ScalingSeverity::High},
            {"app.api.list_items", "app/api.py", "session.execute", "db_exec", ScalingSeverity::High},
            {"app.api.list_items", "app/api.py", "session.execute()()", "db_query", ScalingSeverity::High},
            {"app.api.list_items", "app/api.py", "session.execute()()", "db_exec", ScalingSeverity::High}});

  // Without a file path the name-matching edges of every file count.
  LocatedDefinition nowhere = Def("list_items", "app.api").endpoint();
  // Clears the file so that the name alone chooses the callers.
  nowhere.file_path.clear();
  std::vector<std::string> callees;
  for (const auto& f : run(policy, {nowhere}, g).db_patterns) callees.push_back(f.callee);
  // The order follows the callers: app.api.Items.list_items, app.api.list_items, then
  // other.list_items, two findings each; data.a is still excluded by its name.
  CHECK(callees == std::vector<std::string>{"session.execute", "session.execute", "session.execute()()",
                                            "session.execute()()", "session.execute", "session.execute"});

  // Only trailing "()" pairs are stripped, however many there are, while a pair inside the name is
  // kept.
  CHECK(strip_call_suffixes("a.b()()") == "a.b");
  CHECK(strip_call_suffixes("a().b") == "a().b");
  CHECK(strip_call_suffixes("()") == "");
}

TEST_CASE("scaling rules: environment reads attributed to settings classes") {
  const std::vector<LocatedDefinition> defs = {
      Def("Settings", "app.config").bases({"BaseSettings"}).kind(DefinitionKind::Class),
      Def("load", "app.config").kind(DefinitionKind::Method).in_class("Settings"),
      Def("Secrets", "app.config").bases({"BaseSettings"}).kind(DefinitionKind::Class),
      Def("read_env", "app.config"),
      Def("Lonely", "app.other").bases({"BaseSettings"}).kind(DefinitionKind::Class),
      Def("get_items", "app.api").endpoint(),
  };
  const auto g = graph_of({
      {"app.config.Settings.load", "os.getenv", "app/config.py", 5},
      {"app.config.Settings.load", "os.environ.get", "app/config.py", 6},
      {"app.config.read_env", "os.getenv", "app/config.py", 12},
      {"app.other.helper", "os.getenv", "app/other.py", 3},
      {"app.api.get_items", "os.getenv", "app/api.py", 3},
  });
  const auto report = run(FastapiScalingPolicy::built_in(), defs, g);
  // Both reads come from Settings.load, each recorded with its own callee as the pattern.
  const std::vector<ConfigEnvHit> hits = {{"os.getenv", "os.getenv", "env_access", ScalingSeverity::Medium},
                                          {"os.environ.get", "os.environ.get", "env_access", ScalingSeverity::Medium}};
  // Each settings class in app.config gets the module's method reads, so Secrets gets the same
  // list as Settings. The module-level read_env and the endpoint are not counted, and Lonely gets
  // no entry.
  CHECK(report.config_env_links == std::vector<ConfigEnvLink>{{"app.config.Settings", "app/config.py", hits},
                                                              {"app.config.Secrets", "app/config.py", hits}});
  nlohmann::json json = nlohmann::json::object();
  write_config_env_links(json, {{"app.config.Settings", "app/config.py", {hits[0]}}});
  CHECK(json == nlohmann::json::parse(R"({"config_env_links": [{"settings_name": "app.config.Settings",
      "file_path": "app/config.py", "env_hits": [{"callee": "os.getenv", "pattern": "os.getenv",
      "category": "env_access", "severity": "Medium"}]}]})"));
}
