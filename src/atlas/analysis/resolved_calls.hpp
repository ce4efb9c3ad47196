// The call graph with every callee resolved to the artifact it most likely
// means. Call rows keep the callee as written ("self.save", "db.query"), so
// an exact lookup of a qualified name would almost never find its callers;
// walks over calls run over this graph instead.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "atlas/analysis/caller_lists.hpp"
#include "atlas/artifact.hpp"
#include "atlas/error.hpp"
#include "atlas/records.hpp"

namespace kolma::atlas {

class ResolvedCalls {
 public:
  // An endpoint artifact whose qualified name takes part in a call.
  struct Endpoint {
    const Artifact* artifact;
    CallerLists::Name name;
  };

  // Each callee goes through the shared CallResolver, from the caller's
  // module; a callee that resolves to nothing keeps its text. Callers are
  // stored names already. Fails only on Ctrl-C.
  static Result<std::shared_ptr<const ResolvedCalls>> build(std::shared_ptr<const CallGraph> calls,
                                                            std::shared_ptr<const std::vector<Artifact>> artifacts);

  // Resolved callee -> the names calling it.
  const CallerLists& callers() const { return callers_; }
  // In artifact order.
  std::span<const Endpoint> endpoints() const { return endpoints_; }

 private:
  ResolvedCalls(std::shared_ptr<const CallGraph> calls, std::shared_ptr<const std::vector<Artifact>> artifacts)
      : calls_(std::move(calls)), artifacts_(std::move(artifacts)) {}

  // The graph's texts view these.
  std::shared_ptr<const CallGraph> calls_;
  std::shared_ptr<const std::vector<Artifact>> artifacts_;
  CallerLists callers_;
  std::vector<Endpoint> endpoints_;
};

}  // namespace kolma::atlas
