/*
 * Checks the helpers that turn one parsed Python file into artifact records. It covers module
 * paths and features derived from a file's relative path, root stripping by whole path components,
 * the artifact kind chosen from definition kind, async flag and tags, and the full
 * artifacts_from_parsed_file conversion. The two helpers in the anonymous namespace build
 * Definition and Parameter values with fixed defaults, so each case sets only the fields it is
 * about. Table-driven cases are checked row by row under CAPTURE, so a failure report names the
 * input that broke.
 */
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "atlas/artifact_builder.hpp"

using namespace kolma::atlas;
namespace fs = std::filesystem;

namespace {

// Every definition gets line_start 3 and line_end 9, which the conversion test later expects to
// find copied into the artifact unchanged.
Definition def(std::string name, DefinitionKind kind, std::vector<std::string> tags = {}) {
  Definition d;
  d.name = std::move(name);
  d.kind = kind;
  d.tags = std::move(tags);
  d.line_start = 3;
  d.line_end = 9;
  return d;
}

// The target may be absent, and is_dependency defaults to true, so a case has to pass false
// explicitly to get a parameter that names a target but is still not treated as a dependency.
Parameter dep_param(std::string name, std::optional<std::string> target, bool security = false,
                    bool is_dependency = true) {
  Parameter p;
  p.name = std::move(name);
  p.dependency = std::move(target);
  p.is_dependency = is_dependency;
  p.is_security = security;
  return p;
}

}  // namespace

// The expected values encode the path rules by example rather than by a stated rule.
TEST_CASE("engine artifact builder: module paths and features from relative paths") {
  struct Case {
    const char* rel;
    const char* module;
    std::optional<std::string> feature;
  };
  // Module paths turn separators, backslash included, into dots and drop exactly one ".py"
  // ("tool.py.py" gives "tool"). Features follow the rows: the component after "app", "src" or
  // "features" ("app/api/users.py" gives "api", "a/features/b.py" gives "b.py"). There is none for
  // a single-component path, for "pkg", for the core, tests and __pycache__ components, or for the
  // differently cased "App".
  const Case cases[] = {
      {"app/api/users.py", "app.api.users", "api"},
      {"pkg/__init__.py", "pkg.__init__", std::nullopt},
      {"tool.py.py", "tool", std::nullopt},
      {"features/x/y/z.py", "features.x.y.z", "x"},
      {"a/features/b.py", "a.features.b", "b.py"},
      {"features/api.py", "features.api", "api.py"},
      {"app/features.py", "app.features", "features.py"},
      {"app/core/x.py", "app.core.x", std::nullopt},
      {"src/tests/t.py", "src.tests.t", std::nullopt},
      {"app/__pycache__/m.py", "app.__pycache__.m", std::nullopt},
      {"App/users/x.py", "App.users.x", std::nullopt},
      {"app/x.py", "app.x", "x.py"},
      {"src/main.py", "src.main", "main.py"},
      {"main.py", "main", std::nullopt},
      {"win\\style.py", "win.style", std::nullopt},
  };
  for (const Case& c : cases) {
    CAPTURE(c.rel);
    CHECK(module_path_of(c.rel) == c.module);
    CHECK(feature_of(c.rel) == c.feature);
  }
  // Unlike module_path_of, path_to_module converts both separator kinds but keeps the ".py"
  // suffix, so "a/b\\c.py" becomes "a.b.c.py".
  CHECK(path_to_module("a/b\\c.py") == "a.b.c.py");
  // A doubled slash leaves an empty component after "app", and the feature is that empty string
  // rather than no feature.
  CHECK(feature_of("app//x.py") == std::optional<std::string>(""));
}

TEST_CASE("engine artifact builder: relative path text strips the root by whole components") {
  const fs::path root = "/srv/proj";
  CHECK(relative_path_text(root, "/srv/proj/app/x.py") == "app/x.py");
  // "/srv/project" starts with the same characters as "/srv/proj" but not the same components, so
  // nothing is stripped and the path comes back whole.
  CHECK(relative_path_text(root, "/srv/project/x.py") == "/srv/project/x.py");
  CHECK(relative_path_text(root, "/other/x.py") == "/other/x.py");
  // A byte that is not valid text in the file name is replaced in the returned text instead of
  // failing the call.
  CHECK(relative_path_text(root, fs::path("/srv/proj/bad\xff.py")) == "bad\xEF\xBF\xBD.py");
}

TEST_CASE("engine artifact builder: the first deciding tag fixes the kind") {
  struct Case {
    DefinitionKind kind;
    bool is_async;
    std::vector<std::string> tags;
    ArtifactKind expected;
  };
  // The tag order decides: "contract" before "http_get" gives Contract, and the reverse gives
  // Endpoint. By these rows http_get decides alone, while http_patch, http_options and http_head
  // decide nothing without "fastapi_route". Async only changes a plain Function, not a Method.
  const Case cases[] = {
      {DefinitionKind::Function, false, {}, ArtifactKind::Function},
      {DefinitionKind::Function, true, {}, ArtifactKind::AsyncFunction},
      {DefinitionKind::Class, false, {}, ArtifactKind::Class},
      {DefinitionKind::Method, true, {}, ArtifactKind::Method},
      {DefinitionKind::Constant, false, {}, ArtifactKind::Constant},
      {DefinitionKind::Function, false, {"contract", "http_get"}, ArtifactKind::Contract},
      {DefinitionKind::Function, false, {"http_get", "contract"}, ArtifactKind::Endpoint},
      {DefinitionKind::Class, false, {"dataclass", "pydantic_model"}, ArtifactKind::Model},
      {DefinitionKind::Method, false, {"http_post", "fastapi_route"}, ArtifactKind::Endpoint},
      {DefinitionKind::Function, true, {"http_patch", "fastapi_route"}, ArtifactKind::Endpoint},
      {DefinitionKind::Function, false, {"http_patch"}, ArtifactKind::Function},
      {DefinitionKind::Function, false, {"http_options", "http_head"}, ArtifactKind::Function},
  };
  for (const Case& c : cases) {
    Definition d = def("f", c.kind, c.tags);
    d.is_async = c.is_async;
    // Capturing the expected kind's text makes a failing row identifiable, because the definition
    // name is "f" in every row.
    CAPTURE(artifact_kind_text(c.expected));
    CHECK(artifact_kind_of(d) == c.expected);
  }
}

TEST_CASE("engine artifact builder: one artifact per definition with the file's values") {
  const fs::path root = "/proj";
  ParsedFile parsed;
  // A content hash is set on the parsed file, yet the loop below expects every artifact's hash to
  // stay empty.
  parsed.content_hash = "abc";

  Definition cls = def("User", DefinitionKind::Class, {"pydantic_model"});
  cls.pydantic_fields_summary = R"([{"name":"id"}])";
  // An empty docstring must survive as a present empty string, not become absent.
  cls.docstring = "";
  parsed.definitions.push_back(cls);

  Definition init_a = def("__init__", DefinitionKind::Method);
  init_a.class_path = "User";
  parsed.definitions.push_back(init_a);

  Definition inner = def("Meta", DefinitionKind::Class);
  inner.class_path = "User";
  parsed.definitions.push_back(inner);

  Definition init_b = def("__init__", DefinitionKind::Method);
  // The class path carries the whole chain of enclosing classes, which is what keeps this __init__
  // apart from the one under plain "User".
  init_b.class_path = "User.Meta";
  parsed.definitions.push_back(init_b);

  Definition route = def("update", DefinitionKind::Function, {"router_api", "http_patch", "fastapi_route"});
  route.is_async = true;
  route.route_path = "/users/{id}";
  route.router_prefix = "";
  route.signature = "update(id, db, user, oauth)";
  route.request_models = {"UserIn"};
  route.response_models = {"UserOut"};
  // db and db2 both target get_db, so the expected direct dependencies hold it once. tok has no
  // target and adds nothing. plain has a target and the security flag but is_dependency false, so
  // it appears in neither list.
  route.parameters = {dep_param("db", "get_db"), dep_param("user", "get_user"), dep_param("db2", "get_db"),
                      dep_param("oauth", "oauth2_scheme", true), dep_param("tok", std::nullopt, true),
                      dep_param("plain", "ignored", true, false)};
  parsed.definitions.push_back(route);

  // The absolute file path lies under the root, giving module "app.users.api" and feature "users"
  // for all five artifacts.
  auto arts = artifacts_from_parsed_file(root, std::move(parsed), "/proj/app/users/api.py");
  // One artifact per definition, in the order the definitions were pushed, which the index-based
  // checks below rely on.
  REQUIRE(arts.size() == 5);

  // Enclosing classes are part of the key, so the two __init__ stay apart.
  const char* qualified[] = {"app.users.api.User", "app.users.api.User.__init__", "app.users.api.User.Meta",
                             "app.users.api.User.Meta.__init__", "app.users.api.update"};
  for (size_t i = 0; i < arts.size(); ++i) {
    CAPTURE(i);
    CHECK(arts[i].qualified_name == qualified[i]);
    CHECK(arts[i].module_path == "app.users.api");
    CHECK(arts[i].file_path == fs::path("app/users/api.py"));
    CHECK(arts[i].feature == std::optional<std::string>("users"));
    // This step leaves dependency chains empty; they are filled elsewhere.
    CHECK(arts[i].dependency_chain.empty());
    CHECK_FALSE(arts[i].hash.has_value());
  }
  CHECK(arts[1].symbol_name == "__init__");
  CHECK(arts[1].kind == ArtifactKind::Method);
  CHECK(arts[0].kind == ArtifactKind::Model);
  CHECK(arts[0].docstring == std::optional<std::string>(""));
  CHECK(arts[0].pydantic_fields_summary == cls.pydantic_fields_summary);
  CHECK(arts[0].line_start == 3);
  CHECK(arts[0].line_end == 9);

  const Artifact& ep = arts[4];
  CHECK(ep.kind == ArtifactKind::Endpoint);
  // The HTTP method is the http_patch tag without its prefix, while the tags themselves are kept
  // unchanged and in order.
  CHECK(ep.http_method == std::optional<std::string>("patch"));
  CHECK(ep.direct_dependencies == std::vector<std::string>{"get_db", "get_user", "oauth2_scheme"});
  CHECK(ep.security_dependencies == std::vector<std::string>{"oauth2_scheme"});
  CHECK(ep.tags == std::vector<std::string>{"router_api", "http_patch", "fastapi_route"});
  CHECK(ep.route_path == std::optional<std::string>("/users/{id}"));
  CHECK(ep.router_prefix == std::optional<std::string>(""));
  CHECK(ep.signature == route.signature);
  CHECK(ep.request_models == std::vector<std::string>{"UserIn"});
  CHECK(ep.response_models == std::vector<std::string>{"UserOut"});
}

TEST_CASE("engine artifact builder: files outside the root and empty files") {
  ParsedFile parsed;
  parsed.definitions.push_back(def("Thing", DefinitionKind::Class));
  // The file lies outside the root, so its absolute path is kept and its leading slash becomes a
  // leading dot in the module and qualified names.
  auto arts = artifacts_from_parsed_file("/proj", std::move(parsed), "/elsewhere/x.py");
  REQUIRE(arts.size() == 1);
  CHECK(arts[0].file_path == fs::path("/elsewhere/x.py"));
  CHECK(arts[0].module_path == ".elsewhere.x");
  CHECK(arts[0].qualified_name == ".elsewhere.x.Thing");

  // A file with no definitions yields no artifacts at all.
  CHECK(artifacts_from_parsed_file("/proj", ParsedFile{}, "/proj/empty.py").empty());

  ParsedFile init;
  init.definitions.push_back(def("User", DefinitionKind::Class));
  auto init_arts = artifacts_from_parsed_file("/proj", std::move(init), "/proj/pkg/__init__.py");
  // "__init__" is not folded into the package name; it stays a segment of the qualified name.
  CHECK(init_arts.at(0).qualified_name == "pkg.__init__.User");
}
