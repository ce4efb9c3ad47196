#include "atlas/analysis/fastapi/resource_rules.hpp"

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

namespace {

struct KindRule {
  std::string_view kind;
  const ResourceKindRule* rule;
};

// One rule per kind, the last listed winning, kinds in first-listed order.
std::vector<KindRule> rules_by_kind(const std::vector<ResourceKindRule>& resources) {
  std::vector<KindRule> out;
  std::unordered_map<std::string_view, std::size_t> at;
  for (const auto& rule : resources) {
    auto [it, fresh] = at.try_emplace(rule.kind, out.size());
    if (fresh) {
      out.push_back({rule.kind, &rule});
    } else {
      out[it->second].rule = &rule;
    }
  }
  return out;
}

bool module_selected(const ResourceKindRule& rule, std::string_view module) {
  if (rule.module_prefixes.empty()) return true;
  return std::ranges::any_of(rule.module_prefixes, [&](const std::string& p) { return module.starts_with(p); });
}

std::string_view scope_variant_name(ScopeKind scope) {
  switch (scope) {
    case ScopeKind::Endpoint: return "Endpoint";
    case ScopeKind::Dependency: return "Dependency";
    case ScopeKind::Lifespan: return "Lifespan";
    case ScopeKind::Middleware: return "Middleware";
    case ScopeKind::BackgroundTask: return "BackgroundTask";
  }
  return "Dependency";
}

// The first definition (by position) that created each kind in each module,
// kept in the order first seen.
class FirstUses {
 public:
  void record(std::string_view kind, std::string_view module, std::size_t position) {
    if (seen_.emplace(kind, module).second) entries_.push_back({kind, module, position});
  }

  struct Entry {
    std::string_view kind;
    std::string_view module;
    std::size_t position;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::set<std::pair<std::string_view, std::string_view>> seen_;
  std::vector<Entry> entries_;
};

void check_creations(const FastapiScalingPolicy& policy, const std::vector<KindRule>& kinds,
                     const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup, FirstUses& first_uses,
                     std::vector<ScalingViolation>& out) {
  const DependencyRules& deps = policy.dependencies;
  for (std::size_t position = 0; position < definitions.size(); ++position) {
    const LocatedDefinition& d = definitions[position];
    const std::string qn = qualified_name(d);
    const auto calls = lookup.calls_from(qn);
    if (calls.empty()) continue;
    const ScopeKind scope = definition_scope(d);
    for (const auto& [kind, rule] : kinds) {
      if (!module_selected(*rule, d.module_path) || rule->create_call_patterns.empty()) continue;
      const bool inline_forbidden =
          scope == ScopeKind::Endpoint && contains_text(deps.forbid_inline_resources_in_endpoints, kind);
      const bool outside_allowed = !rule->allowed_scopes.empty() && !contains_scope(rule->allowed_scopes, scope);
      bool created = false;
      for (const CallEdge* call : calls) {
        const std::string& callee = call->callee_qualified_name;
        for (const CallPattern& pattern : rule->create_call_patterns) {
          if (!matches(pattern, callee)) continue;
          first_uses.record(kind, d.module_path, position);
          created = true;
          if (outside_allowed) {
            out.push_back(definition_violation(
                "Function '" + qn + "' (scope " + std::string(scope_variant_name(scope)) + ") creates resource kind '" +
                    std::string(kind) + "' via call '" + callee + "' which is outside allowed_scopes",
                d, qn, std::nullopt, "resource_scope", rule->severity_outside_allowed, scope));
          }
          if (inline_forbidden) {
            out.push_back(definition_violation(
                "Endpoint '" + qn + "' creates resource kind '" + std::string(kind) + "' inline via call '" + callee +
                    "' (consider moving creation into a dependency or background task)",
                d, qn, std::nullopt, "inline_resource_in_endpoint", rule->severity_outside_allowed,
                ScopeKind::Endpoint));
          }
        }
      }
      if (created && scope == ScopeKind::Dependency && contains_text(deps.require_yield_for_kinds, kind) &&
          !d.definition.is_generator) {
        out.push_back(definition_violation("Function '" + qn + "' manages resource kind '" + std::string(kind) +
                                               "' but does not use a yield-based pattern (consider FastAPI's yield "
                                               "dependencies)",
                                           d, qn, std::nullopt, "resource_missing_yield",
                                           rule->severity_outside_allowed, ScopeKind::Dependency));
      }
    }
  }
}

void check_lifespans(const LifespanRules& rules, const std::vector<LocatedDefinition>& definitions,
                     const FirstUses& first_uses, ScalingReport& report) {
  std::unordered_set<std::string_view> lifespan_modules;
  for (const auto& d : definitions) {
    if (is_lifespan_handler(d)) lifespan_modules.insert(d.module_path);
  }
  for (const std::string& kind : rules.require_lifespan_for_kinds) {
    for (const auto& use : first_uses.entries()) {
      if (use.kind != kind || contains_text(rules.ignore_modules, use.module)) continue;
      const bool has = lifespan_modules.contains(use.module);
      const LocatedDefinition& first = definitions[use.position];
      const std::string first_name = qualified_name(first);
      report.lifespan_map.push_back(
          LifespanMapEntry{kind, std::string(use.module), ResourceUsage{first_name, first.file_path}, has});
      if (has) continue;
      report.violations.push_back(ScalingViolation{
          "Module '" + std::string(use.module) + "' uses resource kind '" + kind + "' (first seen in '" + first_name +
              "') but defines no FastAPI lifespan handlers (startup/shutdown)",
          first.file_path, first_name, std::nullopt, "missing_lifespan_for_resource", ScalingSeverity::High,
          ScopeKind::Endpoint});
    }
  }
}

}  // namespace

void apply_resource_rules(const ScalingInputs& in, ScalingReport& report) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const CallLookup& lookup = in.calls;
  const DependencyRules& deps = policy.dependencies;
  if (!deps.enabled || (deps.resources.empty() && deps.require_yield_for_kinds.empty() &&
                        deps.forbid_inline_resources_in_endpoints.empty())) {
    return;
  }
  const std::vector<KindRule> kinds = rules_by_kind(deps.resources);
  FirstUses first_uses;
  if (!kinds.empty()) check_creations(policy, kinds, definitions, lookup, first_uses, report.violations);
  if (policy.lifespan.enabled && !policy.lifespan.require_lifespan_for_kinds.empty()) {
    check_lifespans(policy.lifespan, definitions, first_uses, report);
  }
}

}  // namespace kolma::atlas
