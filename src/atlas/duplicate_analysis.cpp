#include "atlas/duplicate_analysis.hpp"

#include <algorithm>

#include "atlas/atlas.hpp"

namespace kolma::atlas {

Result<std::vector<DuplicateMatch>> find_duplicates(Atlas& atlas) {
  auto artifacts = atlas.all_artifacts();
  if (!artifacts) return fail(std::move(artifacts.error()));
  std::vector<DuplicateMatch> matches = DuplicateDetector(**artifacts).find_duplicates();
  std::stable_sort(matches.begin(), matches.end(),
                   [](const DuplicateMatch& a, const DuplicateMatch& b) { return a.similarity > b.similarity; });
  return matches;
}

}  // namespace kolma::atlas
