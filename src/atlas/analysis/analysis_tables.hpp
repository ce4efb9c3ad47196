// The whole-table reads of the analyses (calls, imports, artifacts), kept in
// memory while the database does not change. The analyses read these tables
// whole on every call; on a large index that read costs far more than the
// analysis itself, so it is paid once per change of the database.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "atlas/analysis/resolved_calls.hpp"
#include "atlas/artifact.hpp"
#include "atlas/error.hpp"
#include "atlas/records.hpp"
#include "atlas/storage/repository.hpp"

namespace kolma::atlas {

// What one analysis asked for; a table not asked for is null. Shared
// ownership keeps a table alive for the analysis that holds it even if the
// cache later drops it.
struct AnalysisData {
  std::shared_ptr<const CallGraph> calls;
  std::shared_ptr<const ImportGraph> imports;
  std::shared_ptr<const std::vector<Artifact>> artifacts;
  std::shared_ptr<const ResolvedCalls> resolved_calls;  // built from the two tables above
};

class AnalysisTables {
 public:
  enum Table : uint8_t { kCalls = 1, kImports = 2, kArtifacts = 4, kResolvedCalls = 8 };

  // The tables in `needs` as the database holds them now. Tables are read
  // in the order calls, imports, artifacts, and the first failing read is
  // the result, as when each call reads them afresh. Resolved calls need
  // the calls and the artifacts, which are then read too.
  Result<AnalysisData> read(const storage::Repository& repo, uint8_t needs);

  // After a write of this connection that left the held tables as they were
  // (stamps taken just before and just after it): they stay current, unless
  // another connection committed in between.
  void carry_over(const storage::ChangeStamp& before, const storage::ChangeStamp& after) {
    if (current_ && stamp_ == before && after.data_version == before.data_version) stamp_ = after;
  }

 private:
  void forget();

  bool current_ = false;
  storage::ChangeStamp stamp_;
  AnalysisData held_;
};

}  // namespace kolma::atlas
