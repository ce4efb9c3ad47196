// Hand-built inputs for the scaling rule phases: located definitions, call
// graphs and call patterns, without parsing or an index.
#pragma once

#include <doctest/doctest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace scaling_test {

using namespace kolma::atlas;

// A definition of module `module` (file derived from it unless given).
struct Def {
  // The definition being built; each setter below changes it in place and returns `*this` so calls
  // chain, and the conversion at the end hands out a copy.
  LocatedDefinition located;

  // `module_path` is copied from `module` before the loop rewrites the by-value parameter, so it
  // keeps its dots. With no file given, "app.db" gives "app/db.py"; an empty module with no file
  // would give ".py", so such tests pass the file.
  Def(std::string name, std::string module, std::string file = {}) {
    located.definition.name = std::move(name);
    located.module_path = module;
    if (file.empty()) {
      for (char& c : module) c = c == '.' ? '/' : c;
      file = module + ".py";
    }
    located.file_path = std::move(file);
  }
  // Roles accumulate but tags are replaced wholesale, so any later role or `tags` call discards
  // these. The router tag is "router_" plus the name: endpoint("app") tags "router_app".
  Def& endpoint(std::string router = "router") {
    located.definition.roles.push_back(FastapiRole::Route);
    located.definition.tags = {"http_get", "fastapi_route", "router_" + router};
    return *this;
  }
  // Like `endpoint`: appends the Middleware role and replaces the tags, with "router_app" by
  // default.
  Def& middleware(std::string router = "app") {
    located.definition.roles.push_back(FastapiRole::Middleware);
    located.definition.tags = {"fastapi_middleware", "router_" + router};
    return *this;
  }
  // Always tagged "router_app"; there is no router argument.
  Def& startup() {
    located.definition.roles.push_back(FastapiRole::LifespanStartup);
    located.definition.tags = {"fastapi_lifespan_startup", "router_app"};
    return *this;
  }
  // Replaces every tag, including those set by `endpoint`, `middleware` or `startup`.
  Def& tags(std::vector<std::string> t) { located.definition.tags = std::move(t); return *this; }
  Def& kind(DefinitionKind k) { located.definition.kind = k; return *this; }
  Def& in_class(std::string chain) { located.definition.class_path = std::move(chain); return *this; }
  Def& bases(std::vector<std::string> b) { located.definition.bases = std::move(b); return *this; }
  Def& is_async() { located.definition.is_async = true; return *this; }
  Def& generator() { located.definition.is_generator = true; return *this; }
  Def& lines(uint32_t start, uint32_t end) {
    located.definition.line_start = start;
    located.definition.line_end = end;
    return *this;
  }
  Def& counts(uint32_t fields, uint32_t validators) {
    located.definition.field_count = fields;
    located.definition.validator_count = validators;
    return *this;
  }
  // Appends, so repeated calls keep every parameter in order; `depends` builds the usual argument.
  Def& param(Parameter p) { located.definition.parameters.push_back(std::move(p)); return *this; }
  // Lets a braced list of `Def` calls fill a `std::vector<LocatedDefinition>` directly.
  operator LocatedDefinition() const { return located; }
};

// A dependency parameter: `target` goes into `dependency`, and `security` marks it as a security
// dependency too.
inline Parameter depends(std::string name, std::string target, bool security = false) {
  Parameter p;
  p.name = std::move(name);
  p.dependency = std::move(target);
  p.is_dependency = true;
  p.is_security = security;
  return p;
}

// File and line have defaults so most tests name only caller and callee.
struct Edge {
  std::string caller;
  std::string callee;
  std::string file = "app/api.py";
  uint32_t line = 1;
};

// Edges go in sorted by caller, then line, as the index returns them.
inline CallGraph graph_of(std::vector<Edge> edges) {
  // Stable, so edges with the same caller and line keep their given order; callee and file are not
  // part of the key.
  std::ranges::stable_sort(edges, {}, [](const Edge& e) { return std::tie(e.caller, e.line); });
  CallGraph g;
  // Every edge is added as a direct call.
  for (auto& e : edges) g.add(CallEdge{e.caller, e.callee, e.file, e.line, CallType::Direct});
  return g;
}

// Exact match unless `prefix`; a prefix "create_" also matches the call "create_engine".
inline CallPattern pattern(std::string text, bool prefix = false) {
  CallPattern p;
  p.pattern = std::move(text);
  p.is_prefix_match = prefix;
  return p;
}

// Starts from an exact, non-prefix pattern and adds the scopes it may not be called from and the
// severity to report.
inline CallPattern flagged(std::string text, std::vector<ScopeKind> forbidden, ScalingSeverity severity,
                           std::optional<std::string> category = std::nullopt,
                           std::optional<std::string> suggestion = std::nullopt) {
  CallPattern p = pattern(std::move(text));
  p.forbidden_scopes = std::move(forbidden);
  p.severity = severity;
  p.category = std::move(category);
  p.suggestion = std::move(suggestion);
  return p;
}

// One rule phase over the given inputs, into a fresh report.
template <typename Phase>
ScalingReport run_phase(Phase phase, const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& defs,
                        const CallGraph& graph = {}) {
  // The lookup and bounds live only for this call; only the report leaves.
  const CallLookup lookup(graph);
  ScalingReport report;
  ScalingBounds bounds;
  // REQUIRE ends the test case when the phase returns an error, so a report is only returned from
  // a successful run.
  REQUIRE(phase(ScalingInputs{policy, defs, lookup}, report, bounds).has_value());
  return report;
}

// Messages in the order the phase reported them.
inline std::vector<std::string> messages(const ScalingReport& report) {
  std::vector<std::string> out;
  for (const auto& v : report.violations) out.push_back(v.message);
  return out;
}

inline std::vector<std::string> categories(const ScalingReport& report) {
  std::vector<std::string> out;
  for (const auto& v : report.violations) out.push_back(v.category.value_or("<none>"));
  return out;
}

}  // namespace scaling_test
