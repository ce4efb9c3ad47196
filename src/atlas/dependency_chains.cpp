/*
 * Fills each artifact's dependency chain by walking an index of the run's artifacts from its
 * direct dependencies. It then tags endpoints whose chain resolves to a function that raises
 * HTTPException, or that carry security dependencies. Each pass builds its own DependencyIndex
 * from the same artifacts, and tagging reads the chains, which is why
 * resolve_dependencies_and_auth runs chaining first.
 */
#include "atlas/dependency_chains.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#include "atlas/analysis/fastapi_dependencies.hpp"

namespace kolma::atlas {

void fill_dependency_chains(std::vector<Artifact>& artifacts) {
  // Chains come from the index built before any chain is written, so the
  // visiting order of artifacts cannot change a result.
  const DependencyIndex index = DependencyIndex::build(artifacts);
  for (Artifact& artifact : artifacts) {
    // Artifacts with no direct dependencies are skipped and keep whatever dependency_chain they
    // already hold.
    if (artifact.direct_dependencies.empty()) continue;
    // One walk serves every direct dependency of this artifact, so its chain accumulates across
    // all of them.
    DependencyChainWalk walk;
    walk.requesting_module = artifact.module_path;
    for (const std::string& dep : artifact.direct_dependencies) {
      collect_dependency_chain(index, normalize_dependency_name(dep), 0, walk);
    }
    artifact.dependency_chain = std::move(walk.chain);
  }
}

namespace {

bool raises_http_exception(std::string_view callee) {
  constexpr std::string_view kName = "HTTPException";
  if (callee == kName) return true;
  // A dotted name counts only when a dot sits right before the suffix: "fastapi.HTTPException"
  // matches, "MyHTTPException" does not.
  return callee.size() > kName.size() && callee.ends_with(kName) && callee[callee.size() - kName.size() - 1] == '.';
}

void add_tag_once(std::vector<std::string>& tags, std::string tag) {
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
}

}  // namespace

void add_authentication_tags(std::vector<Artifact>& artifacts, const std::vector<CallEdge>& calls) {
  const DependencyIndex index = DependencyIndex::build(artifacts);
  std::unordered_set<std::string_view> http_exception_callers;
  for (const CallEdge& edge : calls) {
    if (raises_http_exception(edge.callee_qualified_name)) http_exception_callers.insert(edge.caller_qualified_name);
  }

  for (Artifact& artifact : artifacts) {
    if (artifact.kind != ArtifactKind::Endpoint) continue;
    std::vector<std::string> enforcing;
    for (const std::string& entry : artifact.dependency_chain) {
      std::string name = normalize_dependency_name(entry);
      auto pos = index.resolve(artifact.module_path, name);
      // An entry is enforcing only when it resolves from the endpoint's own module to an entry
      // whose qualified name calls HTTPException; unresolved names are ignored.
      if (pos && http_exception_callers.contains(index.entries()[*pos].qualified_name)) {
        enforcing.push_back(std::move(name));
      }
    }
    // A security dependency alone is enough for auth_enforced. add_tag_once keeps a second run
    // from duplicating tags.
    if (enforcing.empty() && artifact.security_dependencies.empty()) continue;
    add_tag_once(artifact.tags, "auth_enforced");
    if (!artifact.security_dependencies.empty()) add_tag_once(artifact.tags, "auth_security");
    if (!enforcing.empty()) add_tag_once(artifact.tags, "auth_http_exception");
    for (const std::string& name : enforcing) add_tag_once(artifact.tags, "auth_enforced_by:" + name);
  }
}

void resolve_dependencies_and_auth(std::vector<Artifact>& artifacts, const std::vector<CallEdge>& calls) {
  fill_dependency_chains(artifacts);
  add_authentication_tags(artifacts, calls);
}

}  // namespace kolma::atlas
