// Functions and methods whose signatures have the same shape: the same
// annotations in the same order, whatever the names. Pure computation over
// the artifact list, bounded by a group size and a comparison budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atlas/artifact.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

enum class MatchType : uint8_t {
  ExactDuplicate = 0,
  SimilarSignature = 1,
  SimilarStructure = 2,
  SimilarNaming = 3,
};

std::string_view match_type_text(MatchType type);

struct DuplicateMatch {
  std::string artifact_a;  // qualified names; a is the earlier of the pair
  std::string artifact_b;
  std::string file_a;
  std::string file_b;
  std::pair<uint32_t, uint32_t> lines_a;  // (line_start, line_end)
  std::pair<uint32_t, uint32_t> lines_b;
  double similarity = 0.0;
  MatchType match_type = MatchType::SimilarSignature;
  std::string suggestion;

  bool operator==(const DuplicateMatch&) const = default;
};

// The annotations and punctuation of a signature without its names: after a
// ":" everything up to the next "," or ")" is kept; elsewhere only "(", ",",
// ")", "-", ">" and spaces; then every space (U+0020) is removed.
// "f(a: int, b: str) -> bool" gives "(int,str)->".
std::string signature_shape(std::string_view signature);

class DuplicateDetector {
 public:
  static constexpr double kMinSimilarity = 0.75;
  // A larger group is compared through an evenly spaced sample of this size.
  static constexpr std::size_t kMaxGroupSize = 100;
  // Pairs compared in one call, over all groups.
  static constexpr std::size_t kMaxComparisons = 10000;

  // The artifacts are borrowed for the detector's lifetime.
  explicit DuplicateDetector(std::span<const Artifact> artifacts) : artifacts_(artifacts) {}

  // Matches in discovery order: groups in the order their shapes first
  // appear, and within a group the pairs (i, j), i < j, in list order.
  // Fails only on Ctrl-C.
  Result<std::vector<DuplicateMatch>> find_duplicates() const;

 private:
  std::span<const Artifact> artifacts_;
};

}  // namespace kolma::atlas
