// The shared resolver of callee, dependency and model names.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "analysis_fixture.hpp"
#include "atlas/analysis/call_resolver.hpp"

using namespace kolma::atlas;
using kolma::atlas::testing::art;

namespace {

// Qualified name of what `name` resolves to from `reference`, "" when nothing.
std::string called(const std::vector<Artifact>& arts, std::string_view reference, std::string_view name) {
  const NameMaps maps = NameMaps::over(arts);
  const Artifact* a = resolve_called_symbol(reference, name, maps.qualified, maps.symbols);
  return a ? a->qualified_name : "";
}

std::string dependency(const std::vector<Artifact>& arts, std::string_view reference, std::string_view name) {
  const NameMaps maps = NameMaps::over(arts);
  const Artifact* a = resolve_dependency_symbol(reference, name, maps.qualified, maps.symbols);
  return a ? a->qualified_name : "";
}

}  // namespace

TEST_CASE("call resolver: callee names by qualified name, suffix, symbol and module proximity") {
  const std::vector<Artifact> arts = {
      art("app.api.deps:get_user"),      art("app.core:get_user"),         art("app.api:get_user"),
      art("x.ab:c"),                     art("app.api.deps:get_db"),       art("app.api.routes.utils:get_db"),
      art("a.b:get"),                    art("a.bc:get"),                  art("a.x:get2"),
      art("a.X:get2"),                   art("app.api.routes:helper"),     art("far.away:lonely"),
      art("app.api.routes:Repo.save"),   art("app.store:Repo.save"),       art(":root_level"),
      art("app.api:root_level"),
  };
  struct Case {
    std::string reference;
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      // An exact qualified name wins even over a same-named artifact nearby.
      {"app.api.routes", "app.core.get_user", "app.core.get_user"},
      // Only one candidate ends with the dotted name.
      {"app.core", "deps.get_user", "app.api.deps.get_user"},
      // No full stop is needed in front of the matched suffix.
      {"app", "b.c", "x.ab.c"},
      // No candidate ends with the name: all of the last piece compete, nearest first.
      {"app.core.auth", "auth.get_user", "app.core.get_user"},
      {"app.api.routes", "obj.save", "app.api.routes.Repo.save"},
      // Bare names by symbol: app.api.routes.utils shares 3 pieces, app.api.deps 2.
      {"app.api.routes.users", "get_db", "app.api.routes.utils.get_db"},
      // Equal counts: byte order of qualified names ('.' < 'c', 'X' < 'x').
      {"a", "get", "a.b.get"},
      {"a", "get2", "a.X.get2"},
      // A single candidate needs no proximity.
      {"app.api", "lonely", "far.away.lonely"},
      // An empty reference shares one (empty) piece with an empty module path.
      {"", "root_level", ".root_level"},
      {"", "", ""},
      {"app", "helper.", ""},
      {"app", "missing", ""},
      {"app", "obj.missing", ""},
  };
  for (const Case& c : cases) {
    CAPTURE(c.reference);
    CAPTURE(c.name);
    CHECK(called(arts, c.reference, c.name) == c.expected);
  }
  // An empty symbol map resolves qualified names only.
  CHECK(called({}, "app", "get_db").empty());
}

TEST_CASE("call resolver: dependency names never fall back to every artifact of the last piece") {
  const std::vector<Artifact> arts = {art("app.api.deps:get_user"), art("app.core:get_user"),
                                      art("app.api.deps:get_db"), art("app.db:get_db"), art("app.db:Session")};
  CHECK(dependency(arts, "app.api.users", "deps.get_user") == "app.api.deps.get_user");
  CHECK(dependency(arts, "app.api.users", "auth.get_user").empty());
  CHECK(dependency(arts, "app.api.users", "get_db") == "app.api.deps.get_db");
  CHECK(dependency(arts, "app.api.users", "app.db.get_db") == "app.db.get_db");
  // A bare name is looked up by symbol only, never as a qualified name.
  CHECK(dependency(arts, "app", "Session") == "app.db.Session");
  CHECK(dependency(arts, "app", "nothing").empty());
}

TEST_CASE("call resolver: compare_by_module_proximity is a total order by shared pieces, then name") {
  const Artifact near = art("app.api.deps:get_db");
  const Artifact far = art("app.db:get_db");
  const Artifact also_far = art("app.db2:get_db");
  CHECK(compare_by_module_proximity("app.api.users", near, far) == std::strong_ordering::less);
  CHECK(compare_by_module_proximity("app.api.users", far, near) == std::strong_ordering::greater);
  CHECK(compare_by_module_proximity("app.api.users", far, also_far) == std::strong_ordering::less);
  CHECK(compare_by_module_proximity("app.api.users", far, far) == std::strong_ordering::equal);
}

TEST_CASE("call resolver: the last artifact of a repeated qualified name wins, symbol lists keep order") {
  std::vector<Artifact> arts = {art("m:twin"), art("m:twin"), art("n:twin")};
  arts[1].line_start = 7;
  const NameMaps maps = NameMaps::over(arts);
  CHECK(maps.qualified.find("m.twin") == &arts[1]);
  const auto list = maps.symbols.find("twin");
  REQUIRE(list.size() == 3);
  CHECK(list[0] == &arts[0]);
  CHECK(list[2] == &arts[2]);
  CHECK(maps.symbols.find("none").empty());

  const NameMaps classes = NameMaps::over_kind(arts, ArtifactKind::Class);
  CHECK(classes.qualified.empty());
  CHECK(classes.symbols.empty());
}

TEST_CASE("call resolver: self and cls calls inside a method mean the caller's own class first") {
  const std::vector<Artifact> arts = {
      art("shop.orders:OrderService", ArtifactKind::Class),
      art("shop.orders:OrderService.save", ArtifactKind::Method),
      art("shop.orders:OrderService.create", ArtifactKind::Method),
      art("shop.orders:OrderService.Audit", ArtifactKind::Class),
      art("shop.orders:OrderService.Audit.save", ArtifactKind::Method),
      art("shop.orders:OrderService.Audit.run", ArtifactKind::Method),
      art("shop.orders:save"),
      art("shop.orders.sub:save"),  // nearest to the reference module below
      art("shop.repo:OrderRepo.get", ArtifactKind::Method),
      art("shop.orders:helper"),
  };
  const CallResolver resolver(arts);
  struct Case {
    std::string caller;
    std::string callee;
    std::string expected;
  };
  const Case cases[] = {
      {"shop.orders.OrderService.create", "self.save", "shop.orders.OrderService.save"},
      {"shop.orders.OrderService.create", "cls.save", "shop.orders.OrderService.save"},
      // The nested class's own member, not the outer class's.
      {"shop.orders.OrderService.Audit.run", "self.save", "shop.orders.OrderService.Audit.save"},
      // Not a member of the caller's class: ordinary resolution by last piece.
      {"shop.orders.OrderService.create", "self.helper", "shop.orders.helper"},
      // Through an attribute: ordinary resolution of the dotted name.
      {"shop.orders.OrderService.create", "self.repo.get", "shop.repo.OrderRepo.get"},
      // A module function with a parameter called self has no class.
      {"shop.orders.helper", "self.save", "shop.orders.sub.save"},
      {"shop.orders.OrderService.create", "save", "shop.orders.sub.save"},
      {"shop.orders.OrderService.create", "self.", ""},
      {"", "self.save", "shop.orders.sub.save"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.caller);
    CAPTURE(c.callee);
    const Artifact* a = resolver.resolve("shop.orders.sub", c.caller, c.callee);
    CHECK((a ? a->qualified_name : std::string()) == c.expected);
  }
}
