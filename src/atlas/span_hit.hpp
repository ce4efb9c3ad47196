// A located piece of source returned by the span queries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kolma::atlas {

enum class EvidenceType : uint8_t { Artifact = 0, Grep = 1 };

inline const char* evidence_type_text(EvidenceType e) { return e == EvidenceType::Artifact ? "artifact" : "grep"; }

struct SpanHit {
  std::filesystem::path file_path;  // relative to the project root
  std::optional<std::string> kind;
  std::optional<std::string> snippet;
  uint32_t line_start = 0;
  uint32_t line_end = 0;
  float score = 0.0f;
  EvidenceType evidence_type = EvidenceType::Grep;
};

}  // namespace kolma::atlas
