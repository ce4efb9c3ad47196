// What one scan reports back: counters, per-kind counts and failed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "atlas/artifact.hpp"

namespace kolma::atlas {

// One file of a scan. The scan makes records only for files whose parse
// failed, so most fields keep their zero values.
struct FileRecord {
  std::filesystem::path path;  // as the walk produced it (absolute)
  std::string hash;
  uint64_t last_modified = 0;
  uint8_t parse_status = 1;  // 1: the parse failed
  std::optional<std::string> error_message;
  uint32_t line_count = 0;
  uint32_t artifact_count = 0;
};

struct ScanResult {
  std::size_t files_scanned = 0;  // walked and allowed by the security filter
  std::size_t files_parsed = 0;
  std::size_t files_failed = 0;
  std::size_t files_skipped = 0;  // always 0
  std::size_t files_cached = 0;   // always 0
  // While scanning: artifacts built. Once the scan returns: rows in the
  // artifacts table.
  std::size_t artifacts_found = 0;
  // Artifacts built per kind text, same-named ones included; no defined order.
  std::unordered_map<std::string, std::size_t> artifacts_by_kind;
  uint64_t duration_ms = 0;
  std::vector<FileRecord> failed_files;  // in walk order
  // Nothing was written: the index already held what a scan that began
  // reading the project later found. The counts are this scan's own, and
  // artifacts_found the artifacts it built, one per qualified name.
  bool superseded = false;
};

// One more file (or directory) that failed, with why.
inline void add_failed_file(ScanResult& result, std::filesystem::path path, std::string message) {
  ++result.files_failed;
  FileRecord failed;
  failed.path = std::move(path);
  failed.error_message = std::move(message);
  result.failed_files.push_back(std::move(failed));
}

// One more artifact of `kind` built.
inline void count_artifact_kind(ScanResult& result, ArtifactKind kind) {
  ++result.artifacts_found;
  ++result.artifacts_by_kind[std::string(artifact_kind_text(kind))];
}

}  // namespace kolma::atlas
