// The scan set: the files a scan indexes (the project walk's Python files
// that the security filter allows), and what the scan records of them so the
// staleness gate can tell later whether the project still holds exactly
// those files as the scan saw them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/scanner/walker.hpp"

namespace kolma::atlas {

class Atlas;

// Written by every scan next to `last_known_latest_mtime`, whose meaning
// stays as it was, so databases of earlier builds keep reading the same.
inline constexpr std::string_view kScanSetDigestKey = "scan_set_digest";
inline constexpr std::string_view kLatestMtimeNsKey = "last_known_latest_mtime_ns";
// When the scan that wrote the index began to read the project, in
// nanoseconds since the epoch: a scan that began earlier does not replace it.
inline constexpr std::string_view kScanReadBeganKey = "scan_read_began_ns";
// Calls `visitor` for each file of the scan set in walk order, and `denied`
// (when given) for each walked file the security filter leaves out.
// `limits`, `unreadable` and `chains` are as in
// `FileWalker::visit_python_files`; the security filter's matching is the
// walk's, charged to the same limits. `walk`, when given, is the project's
// walk (Atlas::project_walk) built already.
// The scan and the staleness probe both walk through here, so they cannot
// disagree on which files count: a directory neither can read holds none.
// Fails as the walk does (out of descriptors).
Status visit_scan_set(const Atlas& atlas, const std::function<WalkStep(const WalkedFile&)>& visitor,
                      const std::function<void(const WalkedFile&)>& denied = {},
                      WalkLimits* limits = nullptr, const UnreadableDirectory& unreadable = {},
                      WalkedChains* chains = nullptr, const FileWalker* walk = nullptr);

// An order-independent digest of a set of files: each file's root-relative
// path, size and modification time to the nanosecond. Any file added,
// removed, renamed, resized or given another time changes it, whichever way
// the time moved; content changes that keep both size and time do not.
class ScanSetDigest {
 public:
  explicit ScanSetDigest(const std::filesystem::path& root);

  void add(const WalkedFile& file);
  // 32 lowercase hexadecimal digits.
  std::string text() const;
  // True for text that `text` could have produced.
  static bool is_well_formed(std::string_view text);

 private:
  std::string root_prefix_;  // the root and a separator
  // Lane-wise sums of each file's 128-bit hash: a sum does not depend on
  // the order the directory listing gives.
  uint64_t sum_[2] = {0, 0};
};

// Nanoseconds since the epoch.
uint64_t wall_clock_ns();

// The file's modification time in nanoseconds since the epoch when it lies
// between the epoch and `now_ns`. A time in the future tells nothing about
// when the file last changed, so it is left to the digest.
std::optional<uint64_t> past_mtime_ns(const WalkedFile& file, uint64_t now_ns);

}  // namespace kolma::atlas
