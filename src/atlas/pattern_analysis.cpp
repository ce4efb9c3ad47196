#include "atlas/pattern_analysis.hpp"

#include "atlas/analysis/pattern_detector.hpp"
#include "atlas/atlas.hpp"
#include "core/logging.hpp"

namespace kolma::atlas {

namespace {
constexpr std::string_view kTarget = "kolma_atlas";
using log::Level;
// Every pass already yields at least this, so the detector drops nothing.
constexpr double kMinConfidence = 0.5;
}  // namespace

Result<std::vector<DetectedPattern>> detect_patterns(Atlas& atlas) {
  KLOG_SPAN(span, Level::Info, kTarget, "detect_patterns");
  auto artifacts = atlas.all_artifacts();
  if (!artifacts) return fail(std::move(artifacts.error()));
  if ((*artifacts)->empty()) {
    KLOG(Level::Info, kTarget, "No artifacts found, skipping pattern detection");
    return std::vector<DetectedPattern>{};
  }
  KLOG(Level::Debug, kTarget, "Retrieved artifacts for pattern detection",
       log::u64("artifact_count", (*artifacts)->size()));

  // Ctrl-C during detection ends the call before the stored findings are touched.
  auto detected = PatternDetector(**artifacts, kMinConfidence).detect();
  if (!detected) return fail(std::move(detected.error()));
  std::vector<DetectedPattern> found = std::move(*detected);
  if (auto rc = atlas.replace_patterns(found); !rc) return fail(std::move(rc.error()));
  KLOG(Level::Info, kTarget, "Detected patterns", log::u64("pattern_count", found.size()));
  return found;
}

}  // namespace kolma::atlas
