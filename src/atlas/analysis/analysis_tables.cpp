#include "atlas/analysis/analysis_tables.hpp"

#include <utility>

namespace kolma::atlas {

namespace {

// Reads what `needs` asks for and `data` lacks, in the fixed order.
Status fill(const storage::Repository& repo, uint8_t needs, AnalysisData& data) {
  if (needs & AnalysisTables::kResolvedCalls) needs |= AnalysisTables::kCalls | AnalysisTables::kArtifacts;
  if ((needs & AnalysisTables::kCalls) && !data.calls) {
    auto calls = repo.get_all_calls();
    if (!calls) return fail(std::move(calls.error()));
    data.calls = std::make_shared<const CallGraph>(std::move(*calls));
  }
  if ((needs & AnalysisTables::kImports) && !data.imports) {
    auto imports = repo.get_all_imports();
    if (!imports) return fail(std::move(imports.error()));
    data.imports = std::make_shared<const ImportGraph>(std::move(*imports));
  }
  if ((needs & AnalysisTables::kArtifacts) && !data.artifacts) {
    auto artifacts = repo.get_all_artifacts();
    if (!artifacts) return fail(std::move(artifacts.error()));
    data.artifacts = std::make_shared<const std::vector<Artifact>>(std::move(*artifacts));
  }
  if ((needs & AnalysisTables::kResolvedCalls) && !data.resolved_calls) {
    auto resolved = ResolvedCalls::build(data.calls, data.artifacts);
    if (!resolved) return fail(std::move(resolved.error()));
    data.resolved_calls = std::move(*resolved);
  }
  return {};
}

AnalysisData only(const AnalysisData& held, uint8_t needs) {
  AnalysisData out;
  if (needs & AnalysisTables::kCalls) out.calls = held.calls;
  if (needs & AnalysisTables::kImports) out.imports = held.imports;
  if (needs & AnalysisTables::kArtifacts) out.artifacts = held.artifacts;
  if (needs & AnalysisTables::kResolvedCalls) out.resolved_calls = held.resolved_calls;
  return out;
}

}  // namespace

void AnalysisTables::forget() {
  current_ = false;
  held_ = AnalysisData{};
}

Result<AnalysisData> AnalysisTables::read(const storage::Repository& repo, uint8_t needs) {
  auto afresh = [&]() -> Result<AnalysisData> {
    AnalysisData fresh;
    if (auto rc = fill(repo, needs, fresh); !rc) return fail(std::move(rc.error()));
    return fresh;
  };
  const sqlite::Connection& conn = repo.connection();
  // Inside a transaction that has written, a copy could take in writes that
  // are then rolled back, which the stamp does not report: read afresh, keep
  // nothing. One that has only read (a gated query's) changes nothing here.
  if (conn.has_written()) return afresh();
  // One read transaction, so that the stamp and every table read agree even
  // while another connection commits. Without a stamp nothing can be kept.
  auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Read);
  if (!tx) return afresh();
  auto stamp = repo.change_stamp();
  if (!stamp) return afresh();
  if (!current_ || *stamp != stamp_) {
    forget();
    stamp_ = *stamp;
    current_ = true;
  }
  // A failed read keeps what was read before it; the next call tries the rest again.
  if (auto rc = fill(repo, needs, held_); !rc) return fail(std::move(rc.error()));
  // Nothing was written; a failed end of a read changes no result.
  (void)tx->commit();
  return only(held_, needs);
}

}  // namespace kolma::atlas
