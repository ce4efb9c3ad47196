/*
 * Fills the report's descriptive insight sections from the definitions and the call graph, then
 * writes them as JSON. collect_insight_sections runs the collectors in a fixed order. Most of them
 * walk each endpoint's outgoing edges through calls_from. The database-pattern and settings-class
 * collectors instead read EdgesByFile, an index of edge positions grouped by caller file; it is
 * built at most once and only when one of them runs. Collectors only append, so each section
 * follows definition order. The to_json overloads and write_ functions store each section under
 * its own JSON key.
 */
#include "atlas/analysis/fastapi/rules_call_insights.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "atlas/analysis/fastapi/rules_auth_tests.hpp"

namespace kolma::atlas {

namespace {

// Positions of the call edges made in each file, in edge-list order, so the
// per-endpoint and per-class steps read only their own file's edges.
class EdgesByFile {
 public:
  // One pass over the edges stores their positions, not copies. The keys are views into the edges'
  // caller_file strings, so the index stays valid only while the graph and its edge list are
  // unchanged.
  explicit EdgesByFile(const CallGraph& graph) : graph_(graph) {
    for (std::size_t p = 0; p < graph.edges.size(); ++p) positions_[graph.edges[p].caller_file].push_back(p);
  }

  template <typename Visit>
  void for_each(std::string_view file, Visit&& visit) const {
    // A file with no recorded edges visits nothing.
    auto it = positions_.find(file);
    if (it == positions_.end()) return;
    for (std::size_t p : it->second) visit(graph_.edges[p]);
  }

  // Visits every edge of the graph, whatever its file; used for definitions that have no file
  // path.
  template <typename Visit>
  void for_each_edge(Visit&& visit) const {
    for (const CallEdge& edge : graph_.edges) visit(edge);
  }

 private:
  const CallGraph& graph_;
  // Each file's positions are ascending, because the constructor appends them in edge-list order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> positions_;
};

// Only the exact callee texts "session.commit" and "Session.commit" count; "db.session.commit"
// does not. Each matching edge gives one finding with category "commit".
void collect_side_effects(const std::vector<LocatedDefinition>& definitions, const CallGraph& graph,
                          std::vector<SideEffectFinding>& out) {
  for (const auto& d : definitions) {
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    for (const CallEdge* call : calls_from(graph, qn)) {
      const std::string& callee = call->callee_qualified_name;
      if (callee == "session.commit" || callee == "Session.commit") {
        out.push_back(SideEffectFinding{qn, d.file_path, callee, "commit"});
      }
    }
  }
}

// One finding for each edge and pattern where the pattern matches and its scope list marks
// endpoint calls as out of place.
void collect_call_pattern_findings(const std::vector<LocatedDefinition>& definitions, const CallGraph& graph,
                                   const std::vector<CallPattern>& patterns, std::vector<CallPatternFinding>& out) {
  for (const auto& d : definitions) {
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    for (const CallEdge* call : calls_from(graph, qn)) {
      const std::string& callee = call->callee_qualified_name;
      for (const CallPattern& pattern : patterns) {
        if (!call_pattern_matches(pattern, callee) || !scope_violated(pattern, ScopeKind::Endpoint)) continue;
        out.push_back(CallPatternFinding{qn, d.file_path, callee, pattern.pattern, pattern.category, pattern.severity});
      }
    }
  }
}

// Database calls made under an endpoint's name in the endpoint's own file,
// including those of a same-named method there; patterns match as substrings
// of the callee without its trailing call parentheses.
void collect_db_patterns(const std::vector<LocatedDefinition>& definitions, const EdgesByFile& edges,
                         const std::vector<CallPattern>& patterns, std::vector<DbPatternFinding>& out) {
  for (const auto& d : definitions) {
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    // For endpoint get_user, edges whose caller is its own qualified name or ends in ".get_user",
    // such as "svc.Users.get_user", both count.
    const std::string suffix = "." + d.definition.name;
    auto visit = [&](const CallEdge& edge) {
      if (edge.caller_qualified_name != qn && !edge.caller_qualified_name.ends_with(suffix)) return;
      // Only the trimmed callee is tested: "db.query()" becomes "db.query", which contains the
      // pattern "query". The finding keeps the callee as it was.
      const std::string_view trimmed = strip_call_suffixes(edge.callee_qualified_name);
      for (const CallPattern& pattern : patterns) {
        if (trimmed.find(pattern.pattern) == std::string_view::npos) continue;
        // A pattern without a category is reported as "db_query".
        out.push_back(DbPatternFinding{qn, d.file_path, edge.callee_qualified_name,
                                       pattern.category.value_or("db_query"), pattern.severity});
      }
    };
    // Without a file path, every edge in the graph is scanned and only the caller-name test
    // filters them.
    if (d.file_path.empty()) {
      edges.for_each_edge(visit);
    } else {
      edges.for_each(d.file_path, visit);
    }
  }
}

bool is_settings_class(const LocatedDefinition& d) { return contains_text(d.definition.bases, "BaseSettings"); }

// Environment reads of a settings class: calls made in its file, under its
// module, by something named like the class or like a method of that module.
void collect_config_env_links(const std::vector<LocatedDefinition>& definitions, const EdgesByFile& edges,
                              const std::vector<CallPattern>& patterns, std::vector<ConfigEnvLink>& out) {
  // Built at most once, and only when a settings class is present. The views point into the
  // definitions, which outlive this map.
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> methods_by_module;
  bool methods_indexed = false;
  for (const auto& d : definitions) {
    if (!is_settings_class(d)) continue;
    if (!methods_indexed) {
      for (const auto& m : definitions) {
        if (m.definition.kind == DefinitionKind::Method) methods_by_module[m.module_path].insert(m.definition.name);
      }
      methods_indexed = true;
    }
    // May be end() when the module defines no methods; caller_named checks for that before looking
    // inside.
    const auto module_methods = methods_by_module.find(d.module_path);
    // Bare names hold no dot, so "ends with '.' + name" is "the last dotted part is name".
    auto caller_named = [&](std::string_view caller) {
      const auto dot = caller.rfind('.');
      if (dot == std::string_view::npos) return false;
      // For caller "conf.Settings.load" the last part is "load". It counts if it equals the class
      // name or any method name defined in the class's module.
      const std::string_view last = caller.substr(dot + 1);
      if (last == d.definition.name) return true;
      return module_methods != methods_by_module.end() && module_methods->second.contains(last);
    };
    // Env hits use call_pattern_matches alone, without any scope test.
    ConfigEnvLink link{qualified_name(d), d.file_path, {}};
    edges.for_each(d.file_path, [&](const CallEdge& edge) {
      if (!edge.caller_qualified_name.starts_with(d.module_path) || !caller_named(edge.caller_qualified_name)) return;
      for (const CallPattern& pattern : patterns) {
        if (!call_pattern_matches(pattern, edge.callee_qualified_name)) continue;
        link.env_hits.push_back(
            ConfigEnvHit{edge.callee_qualified_name, pattern.pattern, pattern.category, pattern.severity});
      }
    });
    // A settings class with no hits adds no link.
    if (!link.env_hits.empty()) out.push_back(std::move(link));
  }
}

}  // namespace

// Only trailing pairs are removed: "a().b" stays unchanged and "()" becomes empty.
std::string_view strip_call_suffixes(std::string_view callee) {
  while (callee.ends_with("()")) callee.remove_suffix(2);
  return callee;
}

void collect_insight_sections(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& definitions,
                              const CallGraph& graph, ScalingReport& report) {
  // With no definitions, none of the sections is added to, not even auth wiring or test links.
  if (definitions.empty()) return;
  collect_side_effects(definitions, graph, report.side_effects);
  collect_auth_wiring(definitions, graph, report.auth_wiring);
  if (!policy.external_calls.empty()) {
    collect_call_pattern_findings(definitions, graph, policy.external_calls, report.external_calls);
  }
  // Left empty unless the database or environment patterns are set; the environment step reuses
  // the index if the database step already built it.
  std::optional<EdgesByFile> edges;
  if (!policy.db_query_calls.empty()) {
    collect_call_pattern_findings(definitions, graph, policy.db_query_calls, report.db_queries);
    // emplace returns a reference to the new index, which the collector reads directly.
    collect_db_patterns(definitions, edges.emplace(graph), policy.db_query_calls, report.db_patterns);
  }
  if (!policy.env_call_patterns.empty()) {
    collect_call_pattern_findings(definitions, graph, policy.env_call_patterns, report.env_links);
    if (!edges) edges.emplace(graph);
    collect_config_env_links(definitions, *edges, policy.env_call_patterns, report.config_env_links);
  }
  // Test links are collected whatever the policy's pattern lists contain.
  collect_test_links(definitions, graph, report.test_links);
}

// Writes the category as plain text; a side-effect finding always has one.
void to_json(nlohmann::json& out, const SideEffectFinding& f) {
  out = {{"qualified_name", f.qualified_name}, {"file_path", f.file_path}, {"callee", f.callee},
         {"category", f.category}};
}

void to_json(nlohmann::json& out, const CallPatternFinding& f) {
  out = {{"qualified_name", f.qualified_name}, {"file_path", f.file_path}, {"callee", f.callee},
         {"pattern", f.pattern}, {"category", optional_text_json(f.category)}, {"severity", severity_json(f.severity)}};
}

// Writes category as plain text, because collect_db_patterns always fills it, using "db_query"
// when the pattern has none.
void to_json(nlohmann::json& out, const DbPatternFinding& f) {
  out = {{"qualified_name", f.qualified_name}, {"file_path", f.file_path}, {"callee", f.callee},
         {"category", f.category}, {"severity", severity_json(f.severity)}};
}

void to_json(nlohmann::json& out, const ConfigEnvHit& h) {
  out = {{"callee", h.callee}, {"pattern", h.pattern}, {"category", optional_text_json(h.category)},
         {"severity", severity_json(h.severity)}};
}

// env_hits becomes an array of objects written by the ConfigEnvHit overload.
void to_json(nlohmann::json& out, const ConfigEnvLink& l) {
  out = {{"settings_name", l.settings_name}, {"file_path", l.file_path}, {"env_hits", l.env_hits}};
}

// Each write_ function assigns its key and replaces any earlier value.
void write_side_effects(nlohmann::json& report, const std::vector<SideEffectFinding>& findings) {
  report["side_effects"] = findings;
}

void write_external_calls(nlohmann::json& report, const std::vector<CallPatternFinding>& findings) {
  report["external_calls"] = findings;
}

void write_db_queries(nlohmann::json& report, const std::vector<CallPatternFinding>& findings) {
  report["db_queries"] = findings;
}

void write_env_links(nlohmann::json& report, const std::vector<CallPatternFinding>& findings) {
  report["env_links"] = findings;
}

void write_db_patterns(nlohmann::json& report, const std::vector<DbPatternFinding>& findings) {
  report["db_patterns"] = findings;
}

void write_config_env_links(nlohmann::json& report, const std::vector<ConfigEnvLink>& links) {
  report["config_env_links"] = links;
}

}  // namespace kolma::atlas
