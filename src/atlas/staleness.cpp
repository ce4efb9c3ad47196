#include "atlas/staleness.hpp"

#include <chrono>
#include <ctime>
#include <string>

#include "atlas/atlas.hpp"
#include "atlas/git.hpp"
#include "atlas/scanner/walker.hpp"
#include "atlas/security_filter.hpp"
#include "core/logging.hpp"

namespace kolma::atlas {

using log::Level;

namespace {

constexpr std::string_view kTarget = "kolma_atlas";
constexpr std::string_view kProbeTarget = "kolma_atlas::staleness";
constexpr uint64_t kMaxIndexAgeSecs = 3600;
constexpr std::chrono::nanoseconds kProbeBudget = std::chrono::milliseconds(50);

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// True when some Python file the scan would index is newer than
// `threshold`. The probe walks exactly the files whose times the scan
// records (same walk, same ignore rules, same security filter): a file the
// scan never looks at must not make every query rescan. It gives up,
// finding nothing, once its time budget is spent.
bool probe_finds_newer_file(const Atlas& atlas, uint64_t threshold) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t files_checked = 0;
  uint64_t newest = 0;
  bool newer_found = false;

  const auto keep_going = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now > start && now - start > kProbeBudget) {
      KLOG(Level::Debug, kProbeTarget, "mtime probe budget exceeded", log::u64("files_checked", files_checked),
           log::u64("elapsed_ms", elapsed_ms(start)));
      return false;
    }
    return true;
  };
  FileWalker::for_project(atlas.root(), atlas.config().atlas)
      .visit_python_files(
          [&](const WalkedFile& file) {
            if (!file.modified_secs) return WalkStep::Continue;
            ++files_checked;
            const uint64_t mtime = *file.modified_secs;
            // Every allowed file seen so far is at most the threshold, so a
            // time at or below the newest one cannot change the verdict; the
            // security filter is asked only about the others.
            if (mtime <= newest || !atlas.is_file_allowed(file.path)) return WalkStep::Continue;
            newest = mtime;
            if (mtime > threshold) {
              KLOG(Level::Debug, kProbeTarget, "Found file newer than threshold, early exit",
                   log::display("path", path_to_display(file.path)), log::u64("mtime", mtime),
                   log::u64("threshold", threshold));
              newer_found = true;
              return WalkStep::Stop;
            }
            return WalkStep::Continue;
          },
          keep_going);
  if (newer_found) {
    KLOG(Level::Debug, kProbeTarget, "File modified since last scan", log::u64("newest", newest),
         log::u64("last_known", threshold));
    return true;
  }
  KLOG(Level::Debug, kProbeTarget, "mtime probe complete", log::u64("files_checked", files_checked),
       log::u64("newest_mtime", newest), log::u64("elapsed_ms", elapsed_ms(start)));
  return false;
}

uint64_t wall_clock_secs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

Status rescan(Atlas& atlas) {
  auto scanned = atlas.scan();
  if (!scanned) return fail(std::move(scanned.error()));
  return {};
}

}  // namespace

std::optional<uint64_t> parse_stored_mtime(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Status ensure_indexed(Atlas& atlas) {
  KLOG_SPAN(span, Level::Info, kTarget, "ensure_indexed");
  if (!atlas.config().atlas.auto_scan_on_first_search) {
    KLOG(Level::Debug, kTarget, "auto_scan_on_first_search disabled, skipping staleness check");
    return {};
  }

  // Read failures of the bookkeeping only make the index look older, which
  // at worst costs a rescan; they are not worth failing the query over.
  const auto& repo = atlas.repository();
  uint64_t threshold = 0;
  if (auto stored = repo.get_metadata("last_known_latest_mtime"); stored && *stored) {
    threshold = parse_stored_mtime(**stored).value_or(0);
  }
  std::optional<std::string> stored_commit;
  if (auto stored = repo.get_metadata("last_git_commit"); stored && *stored && !(*stored)->empty()) {
    stored_commit = std::move(**stored);
  }
  uint64_t last_scan = 0;
  // A completion time before the epoch can only come from a damaged row; it
  // counts as no completed scan, so the next scan writes a sound one.
  if (auto scanned = repo.last_scan(); scanned && *scanned && **scanned > 0) {
    last_scan = static_cast<uint64_t>(**scanned);
  }
  auto count = repo.count();
  if (!count) return fail(std::move(count.error()));

  if (*count == 0 && last_scan == 0) {
    KLOG(Level::Info, kTarget, "Index is empty, performing initial scan (zero-config mode)");
    return rescan(atlas);
  }
  if (last_scan == 0) {
    KLOG(Level::Info, kTarget, "No previous scan found, performing full scan");
    return rescan(atlas);
  }
  if (stored_commit) {
    if (auto current = current_git_commit(atlas.root()); current && *current != *stored_commit) {
      KLOG(Level::Debug, kProbeTarget, "Git HEAD changed", log::display("stored", *stored_commit),
           log::display("current", *current));
      KLOG(Level::Info, kTarget, "Git HEAD changed, rescanning", log::display("old_head", *stored_commit),
           log::display("new_head", *current));
      return rescan(atlas);
    }
  }
  if (probe_finds_newer_file(atlas, threshold)) {
    KLOG(Level::Info, kTarget, "File modifications detected, rescanning");
    return rescan(atlas);
  }
  const uint64_t now = wall_clock_secs();
  const uint64_t age = now > last_scan ? now - last_scan : 0;
  if (age > kMaxIndexAgeSecs) {
    KLOG(Level::Debug, kProbeTarget, "Index exceeded max age", log::u64("age_secs", age),
         log::u64("max_secs", kMaxIndexAgeSecs));
    KLOG(Level::Info, kTarget, "Index exceeded max age, rescanning", log::u64("age_secs", age),
         log::u64("max_secs", kMaxIndexAgeSecs));
    return rescan(atlas);
  }
  KLOG(Level::Debug, kTarget, "Index is fresh, no scan needed");
  return {};
}

}  // namespace kolma::atlas
