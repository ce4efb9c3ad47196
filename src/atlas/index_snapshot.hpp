// The whole artifact table and the call graph as the reports that follow
// calls across the project read them, kept in memory while the database is
// unchanged. Reading them costs far more than any one report, so a
// repeated report on an unchanged index reads nothing.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
      : artifacts_(std::move(artifacts)), callees_(std::move(callees)), resolver_(artifacts_) {}
  // The resolver points into the artifact list: the tables never move.
  IndexTables(const IndexTables&) = delete;
  IndexTables& operator=(const IndexTables&) = delete;

  // Every artifact, ordered by file path, then first line.
  const std::vector<Artifact>& artifacts() const { return artifacts_; }
  // Empty for a name that calls nothing.
  std::span<const std::string> callees_of(std::string_view caller) const;
  // Name maps over every artifact, for resolving callee and dependency names.
  const CallResolver& resolver() const { return resolver_; }

 private:
  std::vector<Artifact> artifacts_;
  CalleeLists callees_;
  CallResolver resolver_;
};

class IndexSnapshot {
 public:
  // The tables as the database holds them now: read once, then handed out
  // again until a write from any connection changes the database.
  Result<std::shared_ptr<const IndexTables>> current(const storage::Repository& repo);

 private:
  storage::ChangeStamp stamp_;
  std::shared_ptr<const IndexTables> tables_;
};

}  // namespace kolma::atlas
