/*
 * Names routers in two passes over the keys. The first counts how often each variable occurs
 * across all keys. The second prefixes the module only where that count exceeds one. Both passes
 * step the check once per key.
 */
#include "atlas/analysis/fastapi/router_names.hpp"

#include <string_view>
#include <unordered_map>

namespace kolma::atlas {

Result<std::vector<std::string>> router_names(const std::vector<RouterKey>& keys, InterruptCheck& check) {
  std::unordered_map<std::string_view, std::size_t> uses;
  for (const RouterKey& key : keys) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    ++uses[key.variable];
  }
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (const RouterKey& key : keys) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    // A repeated variable with an empty module stays bare, so such keys can share a name.
    const bool shared = uses[key.variable] > 1 && !key.module.empty();
    names.push_back(shared ? key.module + '.' + key.variable : key.variable);
  }
  return names;
}

}  // namespace kolma::atlas
