/*
 * Checks where resources are created against the policy's dependency rules, and then whether the
 * modules that use them define lifespan handlers. apply_resource_rules merges the resource rules
 * into one per kind. check_creations then walks every definition's outgoing calls through a single
 * index of all create patterns, reporting creations outside a kind's allowed scopes, inline
 * creations in endpoints and dependencies that do not yield. While doing so it fills FirstUses
 * with the first creating definition of each kind in each module. check_lifespans reads only that
 * record, so it must run after check_creations over the same definitions vector.
 */
#include "atlas/analysis/fastapi/resource_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

namespace {

// The rule pointer points into the policy's resource list, which must outlive it.
struct KindRule {
  std::string_view kind;
  const ResourceKindRule* rule;
};

// One rule per kind, the last listed winning, kinds in first-listed order.
std::vector<KindRule> rules_by_kind(const std::vector<ResourceKindRule>& resources) {
  std::vector<KindRule> out;
  std::unordered_map<std::string_view, std::size_t> at;
  for (const auto& rule : resources) {
    // For resources redis(A), http(B), redis(C), the result is redis with rule C, then http with
    // rule B.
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
  // No prefixes selects every module; otherwise they are plain string prefixes, so "app" selects
  // "app.db" and also "apps".
  if (rule.module_prefixes.empty()) return true;
  return std::ranges::any_of(rule.module_prefixes, [&](const std::string& p) { return module.starts_with(p); });
}

// These are the names used in the violation messages.
std::string_view scope_variant_name(ScopeKind scope) {
  switch (scope) {
    case ScopeKind::Endpoint: return "Endpoint";
    case ScopeKind::Dependency: return "Dependency";
    case ScopeKind::Lifespan: return "Lifespan";
    case ScopeKind::Middleware: return "Middleware";
    case ScopeKind::BackgroundTask: return "BackgroundTask";
  }
  // Reached only for a value outside the listed enumerators.
  return "Dependency";
}

// The first definition (by position) that created each kind in each module,
// the modules of a kind kept in the order first seen.
class FirstUses {
 public:
  struct Entry {
    std::string_view module;
    std::size_t position;
  };

  // Only the first record of a kind and module pair is kept; check_creations visits positions in
  // ascending order, so that record is the earliest creating definition.
  void record(std::string_view kind, std::string_view module, std::size_t position) {
    if (seen_.emplace(kind, module).second) by_kind_[kind].push_back({module, position});
  }

  const std::vector<Entry>& of_kind(std::string_view kind) const {
    // A shared empty list for a kind that was never recorded.
    static const std::vector<Entry> kNone;
    auto it = by_kind_.find(kind);
    return it == by_kind_.end() ? kNone : it->second;
  }

 private:
  // Views into the policy's kind names and the definitions' module paths.
  std::set<std::pair<std::string_view, std::string_view>> seen_;
  std::unordered_map<std::string_view, std::vector<Entry>> by_kind_;
};

// Every create pattern of every kind in one index, numbered kind by kind in
// kind order, so ascending ids are the rules' order: kind, then pattern.
class CreatePatterns {
 public:
  // Ids count up across kinds: kind 0's patterns get 0 to n-1, and kind 1's continue from n.
  explicit CreatePatterns(const std::vector<KindRule>& kinds) {
    for (uint32_t k = 0; k < kinds.size(); ++k) {
      for (const CallPattern& pattern : kinds[k].rule->create_call_patterns) {
        index_.add(pattern, static_cast<uint32_t>(at_.size()));
        at_.push_back({k, &pattern});
      }
    }
  }

  void matching(std::string_view callee, std::vector<uint32_t>& ids) const { index_.matching(callee, ids); }
  uint32_t kind(uint32_t id) const { return at_[id].kind; }

 private:
  struct Place {
    uint32_t kind;
    const CallPattern* pattern;
  };
  CallPatternIndex index_;
  std::vector<Place> at_;
};

// One call creating a kind through one of its patterns.
struct Creation {
  uint32_t kind;
  const CallEdge* call;
};

Status check_creations(const FastapiScalingPolicy& policy, const std::vector<KindRule>& kinds,
                       const std::vector<LocatedDefinition>& definitions, const CallLookup& lookup,
                       FirstUses& first_uses, std::vector<ScalingViolation>& out, ScalingBounds& bounds) {
  const DependencyRules& deps = policy.dependencies;
  const CreatePatterns patterns(kinds);
  // Per kind, the definition position that last looked at it and whether the
  // kind counts in that definition's module.
  std::vector<std::size_t> looked(kinds.size(), SIZE_MAX);
  std::vector<char> selected(kinds.size(), 0);
  std::vector<uint32_t> ids;
  std::vector<uint32_t> created;
  std::vector<Creation> reported;
  for (std::size_t position = 0; position < definitions.size(); ++position) {
    if (auto s = bounds.step(); !s) return s;
    const LocatedDefinition& d = definitions[position];
    const std::string qn = qualified_name(d);
    const auto calls = lookup.calls_from(qn);
    // A definition with no outgoing calls creates nothing and is not recorded in first_uses.
    if (calls.empty()) continue;
    const ScopeKind scope = definition_scope(d);
    // True for an endpoint creating a kind listed in forbid_inline_resources_in_endpoints.
    auto inline_forbidden = [&](uint32_t k) {
      return scope == ScopeKind::Endpoint && contains_text(deps.forbid_inline_resources_in_endpoints, kinds[k].kind);
    };
    // True when the rule lists allowed scopes that omit this definition's scope; an empty list
    // allows every scope.
    auto outside_allowed = [&](uint32_t k) {
      const ResourceKindRule& rule = *kinds[k].rule;
      return !rule.allowed_scopes.empty() && !contains_scope(rule.allowed_scopes, scope);
    };

    // Which kinds the calls create, and each creation that makes a finding,
    // without visiting the kinds a call does not create.
    created.clear();
    reported.clear();
    for (const CallEdge* call : calls) {
      if (auto s = bounds.step(); !s) return s;
      patterns.matching(call->callee_qualified_name, ids);
      // Each matched pattern counts as one more step.
      if (auto s = bounds.step(ids.size()); !s) return s;
      for (const uint32_t id : ids) {
        const uint32_t k = patterns.kind(id);
        if (looked[k] != position) {
          looked[k] = position;
          selected[k] = module_selected(*kinds[k].rule, d.module_path);
          // created gets each selected kind once per definition, even when no creation of that
          // kind makes a finding.
          if (selected[k]) created.push_back(k);
        }
        // Unselected kinds, and creations that break neither rule, stop here; the kind itself
        // stays in created.
        if (!selected[k] || !(outside_allowed(k) || inline_forbidden(k))) continue;
        // Each creation makes at least one finding: past the cap the call
        // fails before the list grows.
        if (auto s = bounds.fits(reported.size() + 1); !s) return s;
        reported.push_back({k, call});
      }
    }
    // Both lists are put in kind order so the loop below walks them together; the stable sort
    // keeps each kind's creations in call order.
    std::ranges::sort(created);
    std::ranges::stable_sort(reported, {}, &Creation::kind);

    auto finding = reported.begin();
    for (const uint32_t k : created) {
      const std::string_view kind = kinds[k].kind;
      const ResourceKindRule& rule = *kinds[k].rule;
      // Every created kind is recorded, with or without findings.
      first_uses.record(kind, d.module_path, position);
      for (; finding != reported.end() && finding->kind == k; ++finding) {
        const std::string& callee = finding->call->callee_qualified_name;
        // Both checks can hold for one creation: an endpoint creating a forbidden-inline kind
        // whose allowed scopes omit Endpoint gives two violations.
        if (outside_allowed(k)) {
          auto s = bounds.append(out, definition_violation("Function '" + qn + "' (scope " +
                                                               std::string(scope_variant_name(scope)) +
                                                               ") creates resource kind '" + std::string(kind) +
                                                               "' via call '" + callee +
                                                               "' which is outside allowed_scopes",
                                                           d, qn, std::nullopt, "resource_scope",
                                                           rule.severity_outside_allowed, scope));
          if (!s) return s;
        }
        if (inline_forbidden(k)) {
          auto s = bounds.append(out, definition_violation("Endpoint '" + qn + "' creates resource kind '" +
                                                               std::string(kind) + "' inline via call '" + callee +
                                                               "' (consider moving creation into a dependency or "
                                                               "background task)",
                                                           d, qn, std::nullopt, "inline_resource_in_endpoint",
                                                           rule.severity_outside_allowed, ScopeKind::Endpoint));
          if (!s) return s;
        }
      }
      // The yield rule fires once per kind and definition, for a dependency that is not a
      // generator, whether or not any creation was reported.
      if (scope == ScopeKind::Dependency && contains_text(deps.require_yield_for_kinds, kind) &&
          !d.definition.is_generator) {
        auto s = bounds.append(out, definition_violation("Function '" + qn + "' manages resource kind '" +
                                                             std::string(kind) +
                                                             "' but does not use a yield-based pattern (consider "
                                                             "FastAPI's yield dependencies)",
                                                         d, qn, std::nullopt, "resource_missing_yield",
                                                         rule.severity_outside_allowed, ScopeKind::Dependency));
        if (!s) return s;
      }
    }
  }
  return {};
}

Status check_lifespans(const LifespanRules& rules, const std::vector<LocatedDefinition>& definitions,
                       const FirstUses& first_uses, ScalingReport& report, ScalingBounds& bounds) {
  // Modules holding at least one startup or shutdown handler.
  std::unordered_set<std::string_view> lifespan_modules;
  for (const auto& d : definitions) {
    if (auto s = bounds.step(); !s) return s;
    if (is_lifespan_handler(d)) lifespan_modules.insert(d.module_path);
  }
  // Kinds come in policy order and each kind's modules in first-seen order; a kind listed twice
  // produces its entries twice.
  for (const std::string& kind : rules.require_lifespan_for_kinds) {
    for (const auto& use : first_uses.of_kind(kind)) {
      if (auto s = bounds.step(); !s) return s;
      if (contains_text(rules.ignore_modules, use.module)) continue;
      const bool has = lifespan_modules.contains(use.module);
      // The recorded position indexes the same definitions vector that check_creations walked.
      const LocatedDefinition& first = definitions[use.position];
      const std::string first_name = qualified_name(first);
      // Every module that is not ignored gets a map entry, whether or not it has a lifespan
      // handler; only those without one also get a violation.
      auto s = bounds.append(report.lifespan_map, LifespanMapEntry{kind, std::string(use.module),
                                                                   ResourceUsage{first_name, first.file_path}, has});
      if (!s) return s;
      if (has) continue;
      s = bounds.append(report.violations,
                        ScalingViolation{"Module '" + std::string(use.module) + "' uses resource kind '" + kind +
                                             "' (first seen in '" + first_name +
                                             "') but defines no FastAPI lifespan handlers (startup/shutdown)",
                                         first.file_path, first_name, std::nullopt, "missing_lifespan_for_resource",
                                         ScalingSeverity::High, ScopeKind::Endpoint});
      if (!s) return s;
    }
  }
  return {};
}

}  // namespace

Status apply_resource_rules(const ScalingInputs& in, ScalingReport& report, ScalingBounds& bounds) {
  const FastapiScalingPolicy& policy = in.policy;
  const std::vector<LocatedDefinition>& definitions = in.definitions;
  const CallLookup& lookup = in.calls;
  const DependencyRules& deps = policy.dependencies;
  // A disabled section, or one with all three lists empty, skips the lifespan checks too.
  if (!deps.enabled || (deps.resources.empty() && deps.require_yield_for_kinds.empty() &&
                        deps.forbid_inline_resources_in_endpoints.empty())) {
    return {};
  }
  const std::vector<KindRule> kinds = rules_by_kind(deps.resources);
  FirstUses first_uses;
  // With no resource rules, no kind is ever created: neither the yield rule nor the inline rule
  // can fire, first_uses stays empty, and the lifespan pass adds nothing beyond its walk.
  if (!kinds.empty()) {
    auto s = check_creations(policy, kinds, definitions, lookup, first_uses, report.violations, bounds);
    if (!s) return s;
  }
  if (policy.lifespan.enabled && !policy.lifespan.require_lifespan_for_kinds.empty()) {
    return check_lifespans(policy.lifespan, definitions, first_uses, report, bounds);
  }
  return {};
}

}  // namespace kolma::atlas
