#include "atlas/analysis/fastapi/insight_sections.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "atlas/analysis/fastapi/auth_test_links.hpp"
#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

namespace {

void collect_side_effects(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                          std::vector<SideEffectFinding>& out) {
  for (const auto& d : definitions) {
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    for (const CallEdge* call : lookup.calls_from(qn)) {
      const std::string& callee = call->callee_qualified_name;
      if (callee == "session.commit" || callee == "Session.commit") {
        out.push_back(SideEffectFinding{qn, d.file_path, callee, "commit"});
      }
    }
  }
}

void collect_call_pattern_findings(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                                   const std::vector<CallPattern>& patterns, std::vector<CallPatternFinding>& out) {
  for (const auto& d : definitions) {
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    for (const CallEdge* call : lookup.calls_from(qn)) {
      const std::string& callee = call->callee_qualified_name;
      for (const CallPattern& pattern : patterns) {
        if (!matches(pattern, callee) || !scope_violated(pattern, ScopeKind::Endpoint)) continue;
        out.push_back(CallPatternFinding{qn, d.file_path, callee, pattern.pattern, pattern.category, pattern.severity});
      }
    }
  }
}

// Database calls made under an endpoint's name in the endpoint's own file,
// including those of a same-named method there; patterns match as substrings
// of the callee without its trailing call parentheses.
void collect_db_patterns(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                         const std::vector<CallPattern>& patterns, std::vector<DbPatternFinding>& out) {
  for (const auto& d : definitions) {
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    const std::string suffix = "." + d.definition.name;
    for (const CallEdge* edge : lookup.calls_from_name(d.definition.name)) {
      // A file is one whole path: "a.py" does not select the edges of "data.py".
      if (!d.file_path.empty() && edge->caller_file != d.file_path) continue;
      const std::string& caller = edge->caller_qualified_name;
      if (caller != qn && !caller.ends_with(suffix)) continue;
      const std::string_view trimmed = strip_call_suffixes(edge->callee_qualified_name);
      for (const CallPattern& pattern : patterns) {
        if (trimmed.find(pattern.pattern) == std::string_view::npos) continue;
        out.push_back(DbPatternFinding{qn, d.file_path, edge->callee_qualified_name,
                                       pattern.category.value_or("db_query"), pattern.severity});
      }
    }
  }
}

bool is_settings_class(const LocatedDefinition& d) { return contains_text(d.definition.bases, "BaseSettings"); }

// Environment reads of a settings class: calls made in its file, under its
// module, by something named like the class or like a method of that module.
void collect_config_env_links(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                              const std::vector<CallPattern>& patterns, std::vector<ConfigEnvLink>& out) {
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
    const auto module_methods = methods_by_module.find(d.module_path);
    // Bare names hold no dot, so "ends with '.' + name" is "the last dotted part is name".
    auto caller_named = [&](std::string_view caller) {
      const auto dot = caller.rfind('.');
      if (dot == std::string_view::npos) return false;
      const std::string_view last = caller.substr(dot + 1);
      if (last == d.definition.name) return true;
      return module_methods != methods_by_module.end() && module_methods->second.contains(last);
    };
    ConfigEnvLink link{qualified_name(d), d.file_path, {}};
    for (const CallEdge* edge : lookup.calls_in_file(d.file_path)) {
      const std::string& caller = edge->caller_qualified_name;
      if (!caller.starts_with(d.module_path) || !caller_named(caller)) continue;
      for (const CallPattern& pattern : patterns) {
        if (!matches(pattern, edge->callee_qualified_name)) continue;
        link.env_hits.push_back(
            ConfigEnvHit{edge->callee_qualified_name, pattern.pattern, pattern.category, pattern.severity});
      }
    }
    if (!link.env_hits.empty()) out.push_back(std::move(link));
  }
}

}  // namespace

std::string_view strip_call_suffixes(std::string_view callee) {
  while (callee.ends_with("()")) callee.remove_suffix(2);
  return callee;
}

void collect_insight_sections(const ScalingInputs& in, ScalingReport& report) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const CallLookup& lookup = in.calls;
  if (definitions.empty()) return;
  collect_side_effects(definitions, lookup, report.side_effects);
  collect_auth_wiring(definitions, lookup, report.auth_wiring);
  if (!policy.external_calls.empty()) {
    collect_call_pattern_findings(definitions, lookup, policy.external_calls, report.external_calls);
  }
  if (!policy.db_query_calls.empty()) {
    collect_call_pattern_findings(definitions, lookup, policy.db_query_calls, report.db_queries);
    collect_db_patterns(definitions, lookup, policy.db_query_calls, report.db_patterns);
  }
  if (!policy.env_call_patterns.empty()) {
    collect_call_pattern_findings(definitions, lookup, policy.env_call_patterns, report.env_links);
    collect_config_env_links(definitions, lookup, policy.env_call_patterns, report.config_env_links);
  }
  collect_test_links(definitions, lookup, report.test_links);
}

}  // namespace kolma::atlas
