// Small pieces shared by the rule phases: membership tests over policy
// lists and violation construction.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/analysis/fastapi/call_pattern_index.hpp"
#include "atlas/analysis/fastapi/call_pattern_match.hpp"
#include "atlas/analysis/fastapi/definition_tests.hpp"
#include "atlas/analysis/fastapi/scaling_rules.hpp"

namespace kolma::atlas {

// Compares whole elements for equality, not substrings; an empty list gives false.
inline bool contains_text(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

// True only if the list holds this exact scope; an empty list gives false.
inline bool contains_scope(const std::vector<ScopeKind>& list, ScopeKind scope) {
  return std::ranges::find(list, scope) != list.end();
}

// A finding about one definition.
inline ScalingViolation definition_violation(std::string message, const LocatedDefinition& d, std::string qualified,
                                             std::optional<std::string> suggestion, std::optional<std::string> category,
                                             ScalingSeverity severity, ScopeKind scope) {
  // The file path comes from the definition, and the qualified name is passed in so callers can
  // reuse one they computed once. The fields follow ScalingViolation's declared order: message,
  // file, name, suggestion, category, severity, scope.
  return ScalingViolation{std::move(message), d.file_path, std::move(qualified), std::move(suggestion),
                          std::move(category), severity,    scope};
}

}  // namespace kolma::atlas
