// The repository's ranked name search, answered from an in-memory copy of
// the searched names (storage::NameIndex) while that copy is current. The
// SQL search reads every fat artifact row on each call; the copy is read
// once and then only the chosen rows are fetched, by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "atlas/artifact.hpp"
#include "atlas/error.hpp"
#include "atlas/storage/name_index.hpp"
#include "atlas/storage/repository.hpp"

namespace kolma::atlas {

class NameSearch {
 public:
  // Same rows, order (ties in rank and symbol name by row id), errors and
  // event as Repository::search. Whatever the copy cannot answer exactly goes
  // to the SQL search.
  Result<std::vector<Artifact>> run(const storage::Repository& repo, std::string_view query, uint32_t limit);

 private:
  std::optional<Result<std::vector<Artifact>>> from_index(const storage::Repository& repo, std::string_view query,
                                                          uint32_t limit);
  void forget();

  // Set once a load was tried at stamp_; index_ stays empty when the table
  // held something only the SQL search reproduces, until the stamp moves.
  bool loaded_ = false;
  storage::ChangeStamp stamp_;
  std::optional<storage::NameIndex> index_;
};

}  // namespace kolma::atlas
