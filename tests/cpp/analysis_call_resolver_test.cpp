// The shared resolver of callee, dependency and model names.
#include <doctest/doctest.h>

#include <random>
#include <string>
#include <vector>

#include "analysis_fixture.hpp"
#include "atlas/analysis/call_resolver.hpp"
#include "atlas/analysis/fastapi_dependencies.hpp"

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

namespace {

// Resolution as it was first written, one candidate at a time, kept as the
// reference the indexed resolver must agree with.
struct LinearResolver {
  const std::vector<Artifact>& arts;

  const Artifact* nearest(std::string_view reference, const std::vector<const Artifact*>& candidates) const {
    const Artifact* best = nullptr;
    for (const Artifact* c : candidates) {
      if (best == nullptr) {
        best = c;
        continue;
      }
      const std::size_t pc = common_module_prefix_len(reference, c->module_path);
      const std::size_t pb = common_module_prefix_len(reference, best->module_path);
      if (pc > pb || (pc == pb && std::string_view(c->qualified_name) < std::string_view(best->qualified_name))) {
        best = c;
      }
    }
    return best;
  }

  std::vector<const Artifact*> named(std::string_view symbol) const {
    std::vector<const Artifact*> out;
    for (const Artifact& a : arts) {
      if (a.symbol_name == symbol) out.push_back(&a);
    }
    return out;
  }

  const Artifact* resolve(std::string_view reference, std::string_view caller, std::string_view callee) const {
    const NameMaps maps = NameMaps::over(arts);
    if (const Artifact* member = resolve_own_class_member(maps.qualified, caller, callee)) return member;
    const Artifact* exact = nullptr;
    for (const Artifact& a : arts) {
      if (a.qualified_name == callee) exact = &a;  // the last of a repeated name
    }
    if (exact != nullptr) return exact;
    const std::size_t dot = callee.rfind('.');
    if (dot == std::string_view::npos) return nearest(reference, named(callee));
    const std::vector<const Artifact*> all = named(callee.substr(dot + 1));
    std::vector<const Artifact*> ending;
    for (const Artifact* a : all) {
      if (std::string_view(a->qualified_name).ends_with(callee)) ending.push_back(a);
    }
    return nearest(reference, ending.empty() ? all : ending);
  }
};

std::string name_of(const Artifact* a) { return a ? a->qualified_name : "<none>"; }

}  // namespace

TEST_CASE("call resolver: the indexed resolution agrees with the linear one on random projects") {
  std::mt19937 rng(20261215);
  auto pick = [&](const auto& options) -> const auto& { return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)]; };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  // Few pieces and names, so that modules share prefixes and names tie.
  const std::vector<std::string> pieces = {"", "a", "b", "ab", "x", "a.b"};
  const std::vector<std::string> classes = {"A", "Ax", "x", "B", "bx"};
  const std::vector<std::string> symbols = {"f", "g", ""};
  auto module = [&] {
    std::string m = pick(pieces);
    for (int depth = std::uniform_int_distribution<int>(0, 3)(rng); depth > 0; --depth) m += "." + pick(pieces);
    return m;
  };

  for (int round = 0; round < 60; ++round) {
    CAPTURE(round);
    // Some rounds are large, so that a dotted name selects more candidates
    // than the resolver ranks one by one.
    const int count = round % 3 == 0 ? 600 : 1 + round % 25;
    std::vector<Artifact> arts;
    for (int i = 0; i < count; ++i) {
      std::string rest = pick(symbols);
      for (int depth = std::uniform_int_distribution<int>(0, 2)(rng); depth > 0; --depth) rest = pick(classes) + "." + rest;
      const bool method = rest.find('.') != std::string::npos;
      arts.push_back(testing::art(module() + ":" + rest, method ? ArtifactKind::Method : ArtifactKind::Function));
      // A repeated qualified name now and then: the earlier of equals must win.
      if (chance(5)) arts.push_back(arts.back());
    }
    const CallResolver resolver(arts);
    const LinearResolver linear{arts};
    InterruptCheck check{"test"};
    ResolutionMemo memo(check);
    for (int q = 0; q < 300; ++q) {
      std::string callee;
      switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
        case 0: callee = pick(symbols); break;
        case 1: callee = pick(classes) + "." + pick(symbols); break;
        case 2: callee = std::string(chance(50) ? "self." : "cls.") + pick(symbols); break;
        case 3: callee = pick(arts).qualified_name; break;
        case 4: {  // a byte suffix of a stored name: selections of every size
          const std::string& q_name = pick(arts).qualified_name;
          callee = q_name.substr(std::uniform_int_distribution<std::size_t>(0, q_name.size())(rng));
          break;
        }
        case 5: callee = pick(pieces) + "." + pick(classes) + "." + pick(symbols); break;
        default: callee = "x." + pick(symbols); break;  // selects the methods of every class ending in x
      }
      const std::string caller = chance(50) ? pick(arts).qualified_name : module() + "." + pick(classes) + ".run";
      const std::string reference = module();
      CAPTURE(reference);
      CAPTURE(caller);
      CAPTURE(callee);
      const Artifact* expected = linear.resolve(reference, caller, callee);
      const Artifact* direct = resolver.resolve(reference, caller, callee);
      CHECK(name_of(direct) == name_of(expected));
      CHECK(direct == expected);
      const auto remembered = resolver.resolve(reference, caller, callee, memo);
      REQUIRE(remembered.has_value());
      CHECK(*remembered == direct);
      CHECK(resolver.resolve(reference, caller, callee, memo).value() == direct);
    }
  }
}
