// A value loaded from the index and kept while the database is unchanged:
// the whole-table reads of the analyses run again only after something
// wrote to the index, and give then exactly what a fresh read gives.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "atlas/error.hpp"
#include "atlas/storage/repository.hpp"

namespace kolma::atlas {

template <class T>
class StampedCache {
 public:
  using Value = std::shared_ptr<const T>;

  // The held value when the database's change stamp still equals the one it
  // was loaded at; otherwise `load()` (a Result<T>) runs and its value is
  // held. Callers keep what they got alive on their own, so a reload during
  // their use frees nothing under them.
  template <class Load>
  Result<Value> get(const storage::Repository& repo, Load&& load) {
    const sqlite::Connection& conn = repo.connection();
    auto fresh = [&]() -> Result<Value> {
      auto loaded = load();
      if (!loaded) return fail(std::move(loaded.error()));
      return std::make_shared<const T>(std::move(*loaded));
    };
    // Inside an open transaction the value could take in writes that are
    // then rolled back, which the stamp does not report.
    if (conn.in_transaction()) return fresh();

    // One read transaction: the stamp and the load see the same state, even
    // while another connection commits.
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return fresh();
    auto stamp = repo.change_stamp();
    if (!stamp) return fresh();
    if (value_ && stamp_ == *stamp) return value_;
    forget();
    auto loaded = fresh();
    if (!loaded) return loaded;
    value_ = *loaded;
    stamp_ = *stamp;
    // Nothing was written; a failed end of a read changes no result.
    (void)tx->commit();
    return loaded;
  }

  // After a write of this connection that left the cached tables as they
  // were (stamps taken just before and just after it): the held value stays
  // current, unless another connection committed in between.
  void carry_over(const storage::ChangeStamp& before, const storage::ChangeStamp& after) {
    if (value_ && stamp_ == before && after.data_version == before.data_version) stamp_ = after;
  }

  void forget() {
    value_.reset();
    stamp_.reset();
  }

 private:
  Value value_;
  std::optional<storage::ChangeStamp> stamp_;
};

}  // namespace kolma::atlas
