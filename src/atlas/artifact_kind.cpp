/*
 * Maps a stored kind text back to its ArtifactKind by lower-casing it and matching
 * kArtifactKindTexts, whose index equals the enum value.
 */
#include <algorithm>
#include <cctype>

#include "atlas/artifact.hpp"

namespace kolma::atlas {

ArtifactKind artifact_kind_from_text(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (uint8_t i = 0; i < std::size(kArtifactKindTexts); ++i) {
    if (kArtifactKindTexts[i] == lower) return static_cast<ArtifactKind>(i);
  }
  return ArtifactKind::Function;
}

}  // namespace kolma::atlas
