/*
 * Loads every artifact from the atlas, runs DuplicateDetector over them and orders the matches by
 * descending similarity. Any error from loading or detection is passed through unchanged.
 */
#include "atlas/duplicate_analysis.hpp"

#include <algorithm>

#include "atlas/atlas.hpp"

namespace kolma::atlas {

Result<std::vector<DuplicateMatch>> find_duplicates(Atlas& atlas) {
  auto artifacts = atlas.all_artifacts();
  if (!artifacts) return fail(std::move(artifacts.error()));
  auto found = DuplicateDetector(**artifacts).find_duplicates();
  if (!found) return fail(std::move(found.error()));
  std::vector<DuplicateMatch> matches = std::move(*found);
  std::stable_sort(matches.begin(), matches.end(),
                   [](const DuplicateMatch& a, const DuplicateMatch& b) { return a.similarity > b.similarity; });
  return matches;
}

}  // namespace kolma::atlas
