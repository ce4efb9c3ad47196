#include "atlas/analysis/fastapi/call_pattern_match.hpp"

#include <algorithm>

namespace kolma::atlas {

bool matches(const CallPattern& p, std::string_view callee) {
  return p.is_prefix_match ? callee.starts_with(p.pattern) : callee == p.pattern;
}

bool scope_violated(const CallPattern& p, ScopeKind scope) {
  if (std::ranges::find(p.forbidden_scopes, scope) != p.forbidden_scopes.end()) return true;
  return !p.allowed_scopes.empty() && std::ranges::find(p.allowed_scopes, scope) == p.allowed_scopes.end();
}

}  // namespace kolma::atlas
