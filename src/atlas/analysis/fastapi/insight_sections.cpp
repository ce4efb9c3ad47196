/*
 * Gathers the unjudged report sections from the definitions and their call edges.
 * collect_insight_sections runs side effects, authentication wiring, the three call-pattern
 * families and test links in that fixed order, each collector appending to its own report list.
 * All of them share one ScalingBounds, and the first failing step or append returns its status at
 * once, leaving the sections filled so far in the report. Database and environment patterns each
 * feed two collectors: a per-call finding list first, then a grouped database or settings view
 * that runs only if the first succeeded.
 */
#include "atlas/analysis/fastapi/insight_sections.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "atlas/analysis/fastapi/auth_test_links.hpp"
#include "atlas/analysis/fastapi/pattern_trie.hpp"
#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

namespace {

// Records each call an endpoint makes whose callee is exactly "session.commit" or
// "Session.commit"; a callee such as "db.session.commit" does not match, and every matching edge
// gives its own finding.
Status collect_side_effects(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                            std::vector<SideEffectFinding>& out, ScalingBounds& bounds) {
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    for (const CallEdge* call : lookup.calls_from(qn)) {
      if (auto s = bounds.step(); !s) return s;
      const std::string& callee = call->callee_qualified_name;
      if (callee == "session.commit" || callee == "Session.commit") {
        if (auto s = bounds.append(out, SideEffectFinding{qn, d.file_path, callee, "commit"}); !s) return s;
      }
    }
  }
  return {};
}

Status collect_call_pattern_findings(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                                     const std::vector<CallPattern>& patterns, std::vector<CallPatternFinding>& out,
                                     ScalingBounds& bounds) {
  // Only the patterns whose scope lists flag an endpoint can make an entry.
  const CallPatternIndex flagging(patterns, ScopeKind::Endpoint);
  // With no pattern that can flag an endpoint, the walk over the definitions is skipped entirely.
  if (flagging.empty()) return {};
  std::vector<uint32_t> ids;
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    for (const CallEdge* call : lookup.calls_from(qn)) {
      if (auto s = bounds.step(); !s) return s;
      const std::string& callee = call->callee_qualified_name;
      flagging.matching(callee, ids);
      // There is one finding per endpoint, call and matching pattern, so a callee matched by two
      // patterns yields two entries.
      for (const uint32_t id : ids) {
        const CallPattern& pattern = patterns[id];
        auto s = bounds.append(
            out, CallPatternFinding{qn, d.file_path, callee, pattern.pattern, pattern.category, pattern.severity});
        if (!s) return s;
      }
    }
  }
  return {};
}

// Database calls made under an endpoint's name in the endpoint's own file,
// including those of a same-named method there; patterns match as substrings
// of the callee without its trailing call parentheses.
Status collect_db_patterns(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                           const std::vector<CallPattern>& patterns, std::vector<DbPatternFinding>& out,
                           ScalingBounds& bounds) {
  PatternTrie texts;
  for (std::size_t i = 0; i < patterns.size(); ++i) texts.add(patterns[i].pattern, static_cast<uint32_t>(i));
  // This must run after the last add and before contained_in. Each pattern is numbered by its
  // policy index, so the ids below index patterns directly.
  texts.link_suffixes();
  std::vector<uint32_t> ids;
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    if (!is_endpoint(d)) continue;
    const std::string qn = qualified_name(d);
    // A caller ending in "." plus the endpoint's name also counts: for endpoint "app.api.list",
    // the caller "app.api.Users.list" in the same file is accepted.
    const std::string suffix = "." + d.definition.name;
    for (const CallEdge* edge : lookup.calls_from_name(d.definition.name)) {
      if (auto s = bounds.step(); !s) return s;
      // A file is one whole path: "a.py" does not select the edges of "data.py".
      if (!d.file_path.empty() && edge->caller_file != d.file_path) continue;
      const std::string& caller = edge->caller_qualified_name;
      if (caller != qn && !caller.ends_with(suffix)) continue;
      // contained_in appends, so the ids left from the previous edge must be cleared first.
      ids.clear();
      // Only the match uses the stripped text; the finding below keeps the callee as recorded,
      // parentheses included.
      texts.contained_in(strip_call_suffixes(edge->callee_qualified_name), ids);
      // Sorting puts one edge's findings in policy order, since the trie reports ids in no
      // particular order.
      std::ranges::sort(ids);
      for (const uint32_t id : ids) {
        const CallPattern& pattern = patterns[id];
        auto s = bounds.append(out, DbPatternFinding{qn, d.file_path, edge->callee_qualified_name,
                                                     pattern.category.value_or("db_query"), pattern.severity});
        if (!s) return s;
      }
    }
  }
  return {};
}

bool is_settings_class(const LocatedDefinition& d) { return contains_text(d.definition.bases, "BaseSettings"); }

// Environment reads of a settings class: calls made in its file, under its
// module, by something named like the class or like a method of that module.
Status collect_config_env_links(const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                                const std::vector<CallPattern>& patterns, std::vector<ConfigEnvLink>& out,
                                ScalingBounds& bounds) {
  // Method names per module path. The map is built once, on the first settings class found, and
  // shared by all later ones, so a project without settings classes never takes the second walk.
  // The views point into definitions.
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> methods_by_module;
  bool methods_indexed = false;
  const CallPatternIndex reads(patterns);
  std::vector<uint32_t> ids;
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    if (!is_settings_class(d)) continue;
    if (!methods_indexed) {
      for (const auto& m : definitions) {
        if (auto s = bounds.step(); !s) return s;
        if (m.definition.kind == DefinitionKind::Method) methods_by_module[m.module_path].insert(m.definition.name);
      }
      methods_indexed = true;
    }
    // Looked up once per class; the end iterator means the module has no methods, so only the
    // class name can match.
    const auto module_methods = methods_by_module.find(d.module_path);
    // Bare names hold no dot, so "ends with '.' + name" is "the last dotted part is name".
    auto caller_named = [&](std::string_view caller) {
      // For class "Settings" in "app.config", the caller "app.config.Settings" matches by its last
      // part, and "app.config.load" matches when a method named "load" lives in that module.
      const auto dot = caller.rfind('.');
      if (dot == std::string_view::npos) return false;
      const std::string_view last = caller.substr(dot + 1);
      if (last == d.definition.name) return true;
      return module_methods != methods_by_module.end() && module_methods->second.contains(last);
    };
    // Hits gather in one link per settings class, which is appended only if it found any.
    ConfigEnvLink link{qualified_name(d), d.file_path, {}};
    for (const CallEdge* edge : lookup.calls_in_file(d.file_path)) {
      if (auto s = bounds.step(); !s) return s;
      const std::string& caller = edge->caller_qualified_name;
      if (!caller.starts_with(d.module_path) || !caller_named(caller)) continue;
      // Every environment pattern takes part here, with no scope filter, unlike the per-call
      // findings above.
      reads.matching(edge->callee_qualified_name, ids);
      for (const uint32_t id : ids) {
        const CallPattern& pattern = patterns[id];
        auto s = bounds.append(link.env_hits, ConfigEnvHit{edge->callee_qualified_name, pattern.pattern,
                                                           pattern.category, pattern.severity});
        if (!s) return s;
      }
    }
    if (link.env_hits.empty()) continue;
    if (auto s = bounds.append(out, std::move(link)); !s) return s;
  }
  return {};
}

}  // namespace

std::string_view strip_call_suffixes(std::string_view callee) {
  while (callee.ends_with("()")) callee.remove_suffix(2);
  return callee;
}

Status collect_insight_sections(const ScalingInputs& in, ScalingReport& report, ScalingBounds& bounds) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const CallLookup& lookup = in.calls;
  // With no definitions nothing runs, the test links included.
  if (definitions.empty()) return {};
  if (auto s = collect_side_effects(definitions, lookup, report.side_effects, bounds); !s) return s;
  if (auto s = collect_auth_wiring(definitions, lookup, report.auth_wiring, bounds); !s) return s;
  if (!policy.external_calls.empty()) {
    auto s = collect_call_pattern_findings(definitions, lookup, policy.external_calls, report.external_calls, bounds);
    if (!s) return s;
  }
  if (!policy.db_query_calls.empty()) {
    auto s = collect_call_pattern_findings(definitions, lookup, policy.db_query_calls, report.db_queries, bounds);
    // Database patterns are grouped only if the per-call pass succeeded; one failure check then
    // covers both.
    if (s) s = collect_db_patterns(definitions, lookup, policy.db_query_calls, report.db_patterns, bounds);
    if (!s) return s;
  }
  if (!policy.env_call_patterns.empty()) {
    auto s = collect_call_pattern_findings(definitions, lookup, policy.env_call_patterns, report.env_links, bounds);
    if (s) s = collect_config_env_links(definitions, lookup, policy.env_call_patterns, report.config_env_links, bounds);
    if (!s) return s;
  }
  // Test links run for every non-empty project whatever the policy lists hold, and their status is
  // the result.
  return collect_test_links(definitions, lookup, report.test_links, bounds);
}

}  // namespace kolma::atlas
