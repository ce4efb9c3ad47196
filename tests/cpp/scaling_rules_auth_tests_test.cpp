// Authentication wiring of endpoints and the tests that call them.
#include <doctest/doctest.h>

#include "atlas/analysis/fastapi/auth_test_links.hpp"
#include "scaling_rules_fixture.hpp"

using namespace scaling_test;

namespace {

// Runs collect_auth_wiring with a fresh ScalingBounds and stops the test at once if it returns an
// error, so callers can index the returned entries directly.
std::vector<AuthWiringEntry> wiring(const std::vector<LocatedDefinition>& defs, const CallGraph& g) {
  std::vector<AuthWiringEntry> out;
  ScalingBounds bounds;
  REQUIRE(collect_auth_wiring(defs, CallLookup(g), out, bounds).has_value());
  return out;
}

// Builds a parameter that is flagged as security but has no dependency target; the wiring lists it
// under its own name, as "token" shows below.
Parameter security_param(std::string name) {
  Parameter p;
  p.name = std::move(name);
  p.is_security = true;
  return p;
}

}  // namespace

// Only the endpoint gets an entry: the plain helper, though defined in the same module, yields no
// entry at all.
TEST_CASE("scaling rules: an endpoint without dependencies or calls is wired to nothing") {
  const auto entries = wiring({Def("ping", "app.api").endpoint(), Def("helper", "app.api")}, {});
  REQUIRE(entries.size() == 1);
  // A default-constructed entry has every flag false and every list empty, so equality shows that
  // nothing was wired.
  AuthWiringEntry expected;
  expected.qualified_name = "app.api.ping";
  expected.file_path = "app/api.py";
  CHECK(entries[0] == expected);

  // The writer adds an "auth_wiring" array and writes every field, including false flags, a zero
  // count and empty lists.
  nlohmann::json json = nlohmann::json::object();
  write_auth_wiring(json, entries);
  CHECK(json == nlohmann::json::parse(R"({"auth_wiring": [{"qualified_name": "app.api.ping",
      "file_path": "app/api.py", "has_security_dependency": false, "security_dependency_count": 0,
      "security_dependencies": [], "has_oauth2_provider": false, "has_jwt": false, "jwt_calls": [],
      "has_permission_checks": false, "permission_dependencies": [], "has_custom_exception_handler": false,
      "has_http_exception": false}]})"));
}

TEST_CASE("scaling rules: security dependencies from parameters and the dependency closure") {
  // read mixes repeated, plain, flagged and cyclic dependencies with one bare security parameter,
  // to show which of them reach the sorted security list.
  const std::vector<LocatedDefinition> defs = {
      Def("read", "app.api")
          .endpoint()
          .param(depends("svc", "AuthService"))
          .param(depends("svc2", "AuthService"))
          .param(depends("db", "get_db"))
          .param(depends("user", "current_user", true))
          .param(security_param("token"))
          .param(depends("a", "a")),
      // A cycle a -> b -> a; b's own security parameter is listed once.
      Def("a", "app.deps").param(depends("x", "b")),
      Def("b", "app.deps").param(depends("y", "a")).param(depends("z", "require_permission", true)),
      Def("get_jwt_user", "app.deps"),
  };
  // The empty graph means no calls are read, so every finding here comes from parameters and the
  // dependency closure.
  const auto entries = wiring(defs, {});
  REQUIRE(entries.size() == 1);
  const AuthWiringEntry& e = entries[0];
  // The list is sorted and deduplicated: AuthService appears once although two parameters depend
  // on it, get_db does not appear, and require_permission is reached through a and then b despite
  // the cycle.
  CHECK(e.security_dependencies ==
        std::vector<std::string>{"AuthService", "current_user", "require_permission", "token"});
  // The count is the size of the deduplicated list, 4, not the number of security-looking
  // parameters.
  CHECK(e.security_dependency_count == 4);
  CHECK(e.has_security_dependency);
  CHECK_FALSE(e.has_oauth2_provider);
  CHECK_FALSE(e.has_jwt);
  // No permission call: the whole sorted security list stands in.
  CHECK(e.has_permission_checks);
  CHECK(e.permission_dependencies == e.security_dependencies);

  // Depending on get_jwt_user sets has_jwt from the dependency's name alone, while jwt_calls lists
  // only calls and so stays empty.
  const auto jwt_by_name = wiring({Def("me", "app.api").endpoint().param(depends("u", "get_jwt_user"))}, {});
  CHECK(jwt_by_name[0].has_jwt);
  CHECK(jwt_by_name[0].jwt_calls.empty());
}

TEST_CASE("scaling rules: security, token and permission calls, one level deep") {
  const std::vector<LocatedDefinition> defs = {Def("read", "app.api").endpoint()};
  const auto g = graph_of({
      {"app.api.read", "verify_token", "app/api.py", 1},
      {"app.api.read", "jwt.decode", "app/api.py", 2},
      {"app.api.read", "jwt.decode", "app/api.py", 3},
      {"app.api.read", "check_scopes", "app/api.py", 4},
      {"app.api.read", "fastapi.HTTPException", "app/api.py", 5},
      {"app.api.read", "app.add_exception_handler", "app/api.py", 6},
      {"app.api.read", "app.security.verify", "app/api.py", 7},
      {"app.api.read", "OAuth2PasswordBearer", "app/api.py", 8},
      {"app.api.read", "to\xE2\x84\xAA" "en_store.get", "app/api.py", 9},  // KELVIN SIGN lower-cases to k
      // Calls recorded under the callee text itself are read one level down,
      // for the keyword lists only.
      {"app.security.verify", "jwt.encode", "app/security.py", 20},
      {"app.security.verify", "other.add_exception_handler", "app/security.py", 21},
      {"jwt.encode", "has_permission", "app/security.py", 30},  // two levels down: not read
  });
  const auto e = wiring(defs, g)[0];
  CHECK(e.jwt_calls == std::vector<std::string>{"jwt.decode", "jwt.decode", "jwt.encode"});
  CHECK(e.has_jwt);
  // The list is sorted by bytes, so the capitalised OAuth2PasswordBearer comes before the
  // lowercase names; jwt.decode and check_scopes are not security calls.
  CHECK(e.security_dependencies ==
        std::vector<std::string>{"OAuth2PasswordBearer", "app.security.verify", "to\xE2\x84\xAA" "en_store.get",
                                 "verify_token"});
  CHECK(e.has_oauth2_provider);
  // Only check_scopes counts as a permission call, because has_permission sits two levels down and
  // is never read.
  CHECK(e.permission_dependencies == std::vector<std::string>{"check_scopes"});
  CHECK(e.has_permission_checks);
  // fastapi.HTTPException sets the exception flag, and the direct app.add_exception_handler call
  // sets the custom handler flag.
  CHECK(e.has_http_exception);
  CHECK(e.has_custom_exception_handler);

  struct Case {
    const char* callee;
    bool http_exception;
  };
  // These cases show the match is case-sensitive and applies to the whole callee or to its last
  // dotted part: errors.HTTPException counts, while httpexception and raise_HTTPException do not.
  for (const Case& c : {Case{"HTTPException", true}, Case{"httpexception", false},
                        Case{"raise_HTTPException", false}, Case{"errors.HTTPException", true}}) {
    CAPTURE(c.callee);
    CHECK(wiring(defs, graph_of({{"app.api.read", c.callee}}))[0].has_http_exception == c.http_exception);
  }
  // The handler flag reads only direct calls. add_exception_handler under setup is one level down,
  // so unlike the keyword lists it does not set the flag.
  const auto nested_handler = wiring(defs, graph_of({{"app.api.read", "setup"}, {"setup", "add_exception_handler"}}));
  CHECK_FALSE(nested_handler[0].has_custom_exception_handler);
}

// These cases show both separators, tests directories, test_ and _test file names in any case, the
// conftest.py exclusion, a trailing slash and the empty path.
TEST_CASE("scaling rules: test files by directory or name") {
  struct Case {
    const char* path;
    bool test;
  };
  // "app/contest.py" shows that a near-miss name is not matched, and "test_dir/.." shows that a
  // test-like directory followed by ".." does not count.
  for (const Case& c : {Case{"app/tests/utils.py", true}, Case{"src\\tests\\x.py", true},
                        Case{"tests/test_api.py", true}, Case{"Test_Users.py", true}, Case{"api/users_test.py", true},
                        Case{"API/Users_TEST.py", true}, Case{"tests/conftest.py", false},
                        Case{"app/contest.py", false}, Case{"test_dir/..", false}, Case{"a/test_x.py/", true},
                        Case{"", false}}) {
    CAPTURE(c.path);
    CHECK(is_test_caller_file(c.path) == c.test);
  }
}

// Two endpoints share the bare name list_items, and ping has no module, so its qualified name is
// just "ping".
TEST_CASE("scaling rules: test links by qualified or bare endpoint name") {
  const std::vector<LocatedDefinition> defs = {Def("list_items", "app.api").endpoint(),
                                               Def("list_items", "app.admin").endpoint(),
                                               Def("ping", "", "ping.py").endpoint()};
  // Links come only from callers in test files that call an endpoint by name; an HTTP client call
  // does not resolve to an endpoint.
  const auto g = graph_of({
      {"tests.test_api.test_list", "app.api.list_items", "tests/test_api.py", 5},
      {"tests.test_api.test_list", "app.api.list_items", "tests/test_api.py", 5},  // same line: once
      {"tests.test_api.test_list", "list_items", "tests/test_api.py", 9},
      {"tests.test_api.test_client", "client.get", "tests/test_api.py", 12},  // through HTTP: no link
      {"app.api.other", "list_items", "app/api.py", 3},                        // not a test file
      {"tests.test_ping.test_ping", "ping", "tests/test_ping.py", 2},
  });
  std::vector<TestLink> links;
  ScalingBounds bounds;
  REQUIRE(collect_test_links(defs, CallLookup(g), links, bounds).has_value());
  CHECK(links == std::vector<TestLink>{
                     {"app.api.list_items", "app/api.py", "tests.test_api.test_list", "tests/test_api.py", 5},
                     {"app.api.list_items", "app/api.py", "tests.test_api.test_list", "tests/test_api.py", 9},
                     {"app.admin.list_items", "app/admin.py", "tests.test_api.test_list", "tests/test_api.py", 9},
                     {"ping", "ping.py", "tests.test_ping.test_ping", "tests/test_ping.py", 2},
                 });
  // The writer renames the fields for output: the endpoint becomes "endpoint" and "endpoint_file",
  // and the line becomes "call_line".
  nlohmann::json json = nlohmann::json::object();
  write_test_links(json, {links[3]});
  CHECK(json == nlohmann::json::parse(R"({"test_links": [{"endpoint": "ping", "endpoint_file": "ping.py",
      "test_caller": "tests.test_ping.test_ping", "test_file": "tests/test_ping.py", "call_line": 2}]})"));
}
