// Architectural patterns recognised from names alone: CRUD operations (per
// class and per module), repository, factory, service layer and singleton.
// Pure computation over the artifact list; nothing is read or written.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "atlas/analysis/detected_pattern.hpp"
#include "atlas/artifact.hpp"
#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

struct ArtifactGroup {
  std::string name;                      // exact case, as taken from the qualified names
  std::vector<const Artifact*> members;  // in the order of the artifact list
};

// Classes and methods by the class they name: a class under the last segment
// of its qualified name, a method under the segment before its last. As a
// method's qualified name carries its class chain, a class and its methods
// share one group, together with every class of that name elsewhere. Other
// kinds, and names of a single segment, join no group. Groups come in the
// order their names first appear. Fails only when `check` sees Ctrl-C.
Result<std::vector<ArtifactGroup>> group_by_class(std::span<const Artifact> artifacts, InterruptCheck& check);

// The file stem of a root-relative path text: its last name component without
// the part from its last "." on (a leading "." does not count); the whole text
// when the path ends without a name ("", "/", "..").
std::string file_stem_text(std::string_view path);

class PatternDetector {
 public:
  // The artifacts are borrowed for the detector's lifetime.
  PatternDetector(std::span<const Artifact> artifacts, double min_confidence)
      : artifacts_(artifacts), min_confidence_(min_confidence) {}

  // The findings of the six passes in pass order (CRUD per class, CRUD per
  // module, repository, factory, service layer, singleton), those below the
  // minimum confidence dropped. Fails only on Ctrl-C.
  Result<std::vector<DetectedPattern>> detect() const;

 private:
  std::span<const Artifact> artifacts_;
  double min_confidence_;
};

}  // namespace kolma::atlas
