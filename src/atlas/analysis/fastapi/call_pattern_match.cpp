/*
 * Tests a scope against a pattern's scope lists, where a forbidden entry wins over an allowed one.
 */
#include "atlas/analysis/fastapi/call_pattern_match.hpp"

#include <algorithm>

namespace kolma::atlas {

bool scope_violated(const CallPattern& p, ScopeKind scope) {
  if (std::ranges::find(p.forbidden_scopes, scope) != p.forbidden_scopes.end()) return true;
  return !p.allowed_scopes.empty() && std::ranges::find(p.allowed_scopes, scope) == p.allowed_scopes.end();
}

}  // namespace kolma::atlas
