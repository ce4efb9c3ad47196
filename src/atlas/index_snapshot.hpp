// The whole artifact table and the call graph as the reports that follow
// calls across the project read them. They are built from the analyses'
// shared in-memory tables (AnalysisTables), so a repeated report on an
// unchanged index reads nothing and the artifacts are held once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/analysis/analysis_tables.hpp"
#include "atlas/analysis/call_resolver.hpp"
#include "atlas/artifact.hpp"
#include "atlas/error.hpp"
#include "atlas/storage/repository.hpp"

namespace kolma::atlas {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// caller qualified name -> the distinct callee texts (as written) it calls,
// in the order of their first call site.
using CalleeLists = std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>>;

class IndexTables {
 public:
  IndexTables(std::vector<Artifact> artifacts, CalleeLists callees)
      : IndexTables(std::make_shared<const std::vector<Artifact>>(std::move(artifacts)), std::move(callees)) {}
  IndexTables(std::shared_ptr<const std::vector<Artifact>> artifacts, CalleeLists callees)
      : artifacts_(std::move(artifacts)), callees_(std::move(callees)), resolver_(*artifacts_) {}
  // `resolver` must have been built over `*artifacts`.
  IndexTables(std::shared_ptr<const std::vector<Artifact>> artifacts, CalleeLists callees, CallResolver resolver)
      : artifacts_(std::move(artifacts)), callees_(std::move(callees)), resolver_(std::move(resolver)) {}

  // The artifacts of `tables` and the distinct callees of each caller of its
  // call graph, in the order of their first call site. Fails only when
  // interrupted.
  static Result<std::shared_ptr<const IndexTables>> from(const AnalysisData& tables);
  // The resolver points into the artifact list: the tables never move.
  IndexTables(const IndexTables&) = delete;
  IndexTables& operator=(const IndexTables&) = delete;

  // Every artifact, ordered by file path, then first line.
  const std::vector<Artifact>& artifacts() const { return *artifacts_; }
  // Empty for a name that calls nothing.
  std::span<const std::string> callees_of(std::string_view caller) const;
  // Name maps over every artifact, for resolving callee and dependency names.
  const CallResolver& resolver() const { return resolver_; }

 private:
  std::shared_ptr<const std::vector<Artifact>> artifacts_;
  CalleeLists callees_;
  CallResolver resolver_;
};

// The IndexTables of the last tables handed in, kept while the same tables
// (the same shared artifact list and call graph) come back.
class IndexSnapshot {
 public:
  // `tables` must hold the artifacts and the call graph. An interrupted build
  // keeps nothing: the next call builds again.
  Result<std::shared_ptr<const IndexTables>> current(const AnalysisData& tables);

 private:
  std::shared_ptr<const std::vector<Artifact>> artifacts_;
  std::shared_ptr<const CallGraph> calls_;
  std::shared_ptr<const IndexTables> built_;
};

}  // namespace kolma::atlas
