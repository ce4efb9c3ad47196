#include "atlas/name_search.hpp"

#include <utility>

#include "core/logging.hpp"

namespace kolma::atlas {

namespace {

// The event belongs to the repository's search, whichever way it is answered.
constexpr std::string_view kRepositoryTarget = "kolma_atlas::storage::repository";

}  // namespace

void NameSearch::forget() {
  loaded_ = false;
  index_.reset();
}

std::optional<Result<std::vector<Artifact>>> NameSearch::from_index(const storage::Repository& repo,
                                                                    std::string_view query, uint32_t limit) {
  const sqlite::Connection& conn = repo.connection();
  // Inside a transaction that has written, the copy could take in writes
  // that are then rolled back, which neither counter of the stamp reports;
  // one that has only read (a gated query's) is as good as none. A pattern
  // over SQLite's length limit is an error there, and only for a non-empty
  // table.
  // A limit of 0 costs the SQL search nothing.
  if (limit == 0 || conn.has_written() || query.size() + 2 > repo.like_pattern_limit()) return std::nullopt;

  // One read transaction: the stamp, a reload and the fetched rows all see
  // the same state, even while another connection commits.
  auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Read);
  if (!tx) return std::nullopt;
  auto stamp = repo.change_stamp();
  if (!stamp) return std::nullopt;
  if (!loaded_ || *stamp != stamp_) {
    forget();
    auto loaded = repo.load_name_index();
    if (!loaded) return std::nullopt;
    index_ = std::move(*loaded);
    stamp_ = *stamp;
    loaded_ = true;
  }
  if (!index_) return std::nullopt;

  const std::vector<int64_t> ids = index_->best(query, limit);
  auto rows = repo.artifacts_by_id(ids);
  if (!rows) return Result<std::vector<Artifact>>(fail(std::move(rows.error())));
  if (rows->size() != ids.size()) {
    // A row the stamp said was there is gone: trust nothing held.
    forget();
    return std::nullopt;
  }
  // Nothing was written; a failed end of a read changes no result.
  (void)tx->commit();
  KLOG(log::Level::Debug, kRepositoryTarget, "Search results", log::str("query", query),
       log::u64("count", rows->size()));
  return Result<std::vector<Artifact>>(std::move(*rows));
}

Result<std::vector<Artifact>> NameSearch::run(const storage::Repository& repo, std::string_view query,
                                              uint32_t limit) {
  if (auto answered = from_index(repo, query, limit)) return std::move(*answered);
  return repo.search(query, limit);
}

}  // namespace kolma::atlas
