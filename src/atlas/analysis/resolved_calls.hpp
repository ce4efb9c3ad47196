// The call graph with every callee resolved to the artifact it most likely
// means. Call rows keep the callee as written ("self.save", "db.query"), so
// an exact lookup of a qualified name would almost never find its callers;
// walks over calls run over this graph instead.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atlas/artifact.hpp"
#include "atlas/error.hpp"
#include "atlas/records.hpp"

namespace kolma::atlas {

class ResolvedCalls {
 public:
  // Each callee goes through the shared CallResolver, from the caller's
  // module; a callee that resolves to nothing keeps its text. Callers are
  // stored names already. Fails only on Ctrl-C.
  static Result<std::shared_ptr<const ResolvedCalls>> build(std::shared_ptr<const CallGraph> calls,
                                                            std::shared_ptr<const std::vector<Artifact>> artifacts);

  // Resolved callee -> the names calling it.
  const CallerMap& callers() const { return callers_; }
  // The file of the calls that `name` makes; absent for a name that calls
  // nothing.
  std::optional<std::string_view> caller_file_of(std::string_view name) const;
  const std::vector<Artifact>& artifacts() const { return *artifacts_; }

 private:
  ResolvedCalls(std::shared_ptr<const CallGraph> calls, std::shared_ptr<const std::vector<Artifact>> artifacts)
      : calls_(std::move(calls)), artifacts_(std::move(artifacts)) {}

  std::shared_ptr<const CallGraph> calls_;
  std::shared_ptr<const std::vector<Artifact>> artifacts_;
  CallerMap callers_;
  // Caller -> its first edge; keys view the edges' own texts.
  std::unordered_map<std::string_view, std::size_t> first_edge_;
};

}  // namespace kolma::atlas
