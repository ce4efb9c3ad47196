/*
 * Tests the three record builders used when scanning a project: the module map from module path to
 * relative file, import records with targets resolved against that map, and call edges naming
 * their caller by module and class chain. The import helper imp derives is_relative from level > 0
 * and fixes the line at 7, which every import record is expected to carry.
 */
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "atlas/scan_records.hpp"

using namespace kolma::atlas;

namespace {

ParsedImport imp(std::string module, std::vector<std::string> names = {}, uint32_t level = 0, bool wildcard = false,
                 std::optional<std::string> alias = std::nullopt) {
  ParsedImport i;
  i.module = std::move(module);
  i.names = std::move(names);
  i.level = level;
  i.is_relative = level > 0;
  i.is_wildcard = wildcard;
  i.alias = std::move(alias);
  i.line = 7;
  return i;
}

}  // namespace

TEST_CASE("engine scan records: the module map keys files by module path, later files winning") {
  const std::filesystem::path root = "/p";
  // "/p/dup.py" and "/p/dup.py.py" both map to "dup", and the later entry in the list wins.
  ModuleMap map = build_module_map(root, {"/p/app/models.py", "/p/app/models/user.py", "/p/pkg/__init__.py",
                                          "/p/dup.py", "/p/dup.py.py", "/outside/x.py"});
  CHECK(map.at("app.models") == "app/models.py");
  CHECK(map.at("app.models.user") == "app/models/user.py");
  CHECK(map.at("pkg.__init__") == "pkg/__init__.py");
  CHECK(map.at("dup") == "dup.py.py");
  // A file outside the root keeps its absolute path, and its key starts with a dot from the
  // leading slash.
  CHECK(map.at(".outside.x") == "/outside/x.py");
  // A package's __init__ file is keyed under "pkg.__init__", never under the package name alone.
  CHECK_FALSE(map.contains("pkg"));
}

TEST_CASE("engine scan records: import records resolve targets against the project") {
  // The map lists both app.models and app.models.user, so a from-import can resolve a name either
  // to a submodule file or to the module it came from.
  const ModuleMap map = {{"app.models", "app/models.py"},
                         {"app.models.user", "app/models/user.py"},
                         {"tools", "tools.py"},
                         {"pkg.sub.x", "pkg/sub/x.py"},
                         {"pkg.__init__", "pkg/__init__.py"}};
  struct Expect {
    const char* name;
    const char* target;
    ImportType type;
  };
  struct Case {
    const char* file;
    ParsedImport import;
    std::vector<Expect> records;
  };
  // Targets not in the map are derived from the dotted name ("os" gives "os.py"). "user" finds the
  // submodule file while "User" falls back to app/models.py. Relative levels count up from the
  // importing file: from pkg/sub/mod.py, level 1 gives pkg.sub and level 2 gives pkg. Wildcards
  // give one record named after the module.
  const std::vector<Case> cases = {
      {"main.py", imp("os"), {{"os", "os.py", ImportType::Module}}},
      {"main.py", imp("a.b", {}, 0, false, "c"), {{"a.b", "a/b.py", ImportType::Module}}},
      {"main.py", imp("app.models"), {{"app.models", "app/models.py", ImportType::Module}}},
      {"main.py",
       imp("app.models", {"user", "User"}),
       {{"app.models.user", "app/models/user.py", ImportType::From},
        {"app.models.User", "app/models.py", ImportType::From}}},
      {"main.py", imp("", {"tools"}, 1), {{"tools", "tools.py", ImportType::Relative}}},
      {"main.py", imp("", {"nope"}, 1), {{"nope", "nope.py", ImportType::Relative}}},
      {"a/b.py", imp("", {"x"}, 2), {{"x", "x.py", ImportType::Relative}}},
      {"pkg/sub/mod.py", imp("x", {"y"}, 1), {{"pkg.sub.x.y", "pkg/sub/x.py", ImportType::Relative}}},
      {"pkg/sub/mod.py", imp("", {"y"}, 2), {{"pkg.y", "pkg/y.py", ImportType::Relative}}},
      {"main.py", imp("pkg", {"thing"}), {{"pkg.thing", "pkg/thing.py", ImportType::From}}},
      {"main.py", imp("x", {}, 0, true), {{"x", "x.py", ImportType::Wildcard}}},
      {"pkg/sub/mod.py", imp("x", {}, 1, true), {{"pkg.sub.x", "pkg/sub/x.py", ImportType::Wildcard}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.file);
    CAPTURE(c.import.module);
    std::vector<ImportRecord> out;
    append_import_records(map, c.file, {c.import}, out);
    REQUIRE(out.size() == c.records.size());
    for (size_t i = 0; i < out.size(); ++i) {
      CHECK(out[i].import_name == c.records[i].name);
      CHECK(out[i].target_file == c.records[i].target);
      CHECK(out[i].import_type == c.records[i].type);
      CHECK(out[i].source_file == c.file);
      CHECK(out[i].line_number == 7);
      CHECK(out[i].alias == c.import.alias);
      CHECK(out[i].is_wildcard == c.import.is_wildcard);
    }
  }
  std::vector<ImportRecord> none;
  // With an empty map the target is still derived from the dotted name.
  append_import_records(ModuleMap{}, "main.py", {imp("app.models", {"user"})}, none);
  CHECK(none.at(0).target_file == "app/models/user.py");
}

TEST_CASE("engine scan records: call edges name their caller by module and class chain") {
  // By the expected types, the first flag true gives Async even when the second is set, the second
  // alone gives Method, and neither gives Direct.
  std::vector<ParsedCall> calls = {
      {"Api.fetch", "client.get", 4, true, true},
      {"Api.fetch", "self.save", 5, false, true},
      {"helper", "HTTPException", 9, false, false},
      {"", "main", 12, false, false},
  };
  std::vector<CallEdge> out;
  append_call_edges("svc/api.py", calls, out);
  REQUIRE(out.size() == 4);
  // An empty caller is named by the module path alone, and a class chain such as "Api.fetch" is
  // appended after the module path taken from the file.
  const std::tuple<const char*, const char*, uint32_t, CallType> expected[] = {
      {"svc.api.Api.fetch", "client.get", 4, CallType::Async},
      {"svc.api.Api.fetch", "self.save", 5, CallType::Method},
      {"svc.api.helper", "HTTPException", 9, CallType::Direct},
      {"svc.api", "main", 12, CallType::Direct},
  };
  for (size_t i = 0; i < out.size(); ++i) {
    auto [caller, callee, line, type] = expected[i];
    CHECK(out[i].caller_qualified_name == caller);
    CHECK(out[i].callee_qualified_name == callee);
    CHECK(out[i].line_number == line);
    CHECK(out[i].call_type == type);
    CHECK(out[i].caller_file == "svc/api.py");
  }
}
