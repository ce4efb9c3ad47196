#include "atlas/staleness.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "atlas/atlas.hpp"
#include "atlas/git.hpp"
#include "atlas/scan_set.hpp"
#include "atlas/scanner/path_parts.hpp"
#include "atlas/scanner/walk_limits.hpp"
#include "atlas/scanner/walk_reach.hpp"
#include "atlas/scanner/walked_chains.hpp"
#include "atlas/storage/database_error.hpp"
#include "atlas/unread_files.hpp"
#include "core/file_read.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/project_files.hpp"

namespace kolma::atlas {

using log::Level;

namespace {

constexpr std::string_view kTarget = "kolma_atlas";
constexpr std::string_view kProbeTarget = "kolma_atlas::staleness";
constexpr uint64_t kMaxIndexAgeSecs = 3600;
constexpr std::chrono::nanoseconds kProbeBudget = std::chrono::milliseconds(50);
// For the retry of one window of unread files: a thousand ordinary entries
// take a few milliseconds.
constexpr std::chrono::nanoseconds kRetryBudget = std::chrono::milliseconds(50);
constexpr uint64_t kNanosPerSec = 1'000'000'000;

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// What the last scan recorded of its files.
struct Baseline {
  // The scan set's digest; absent in a database written before scans
  // recorded it, where the probe can only look for a newer file.
  std::optional<std::string> digest;
  // The newest modification time: in nanoseconds when there is a digest
  // (the newest not dated in the future), else in whole seconds.
  uint64_t threshold = 0;
};

// A bookkeeping read that fails only makes the index look older or absent,
// which at worst costs a rescan, so it reads as absent. Not so a database
// that another connection holds past the busy timeout: read as absent, it
// would rescan a sound index for nothing (or fail later in a step the caller
// never asked for), so that failure is the query's.
template <class T>
Result<std::optional<T>> bookkeeping(Result<std::optional<T>> read) {
  if (!read && !storage::is_locked(read.error())) return std::optional<T>{};
  return read;
}

// A recorded time later than now cannot come from a scan of this project (a
// file dated in the future is not counted in the nanosecond time), only from
// a database planted with the repository or a clock set back: it counts as
// absent, so the probe finds every file newer and the index is rebuilt.
Result<Baseline> read_baseline(const storage::Repository& repo, uint64_t now_ns) {
  const auto stored = [&repo](std::string_view key) -> Result<std::string> {
    auto value = bookkeeping(repo.get_metadata(key));
    if (!value) return fail(std::move(value.error()));
    return std::move(*value).value_or(std::string());
  };
  auto digest = stored(kScanSetDigestKey);
  if (!digest) return fail(std::move(digest.error()));
  const bool nanos = ScanSetDigest::is_well_formed(*digest);
  auto newest = stored(nanos ? kLatestMtimeNsKey : std::string_view("last_known_latest_mtime"));
  if (!newest) return fail(std::move(newest.error()));
  Baseline baseline;
  baseline.threshold = parse_stored_mtime(*newest).value_or(0);
  if (baseline.threshold > (nanos ? now_ns : now_ns / kNanosPerSec)) baseline.threshold = 0;
  if (nanos) baseline.digest = std::move(*digest);
  return baseline;
}

// What the probe tells of the scan set against the last scan: changed, the
// same (a complete walk whose digest matches), or not known (a walk its time
// budget stopped, or a database without a digest, where only a newer file
// shows).
enum class ScanSet { Changed, Unchanged, Unknown };

// The gate's walk spent its whole budget before it met a Python file: it
// judged nothing, so the index would be called fresh unchecked. Said once
// per engine as a WARN (one given before logging was set up does not
// count), naming what spent the budget and the remedy; then at debug level.
void warn_blind_gate(Atlas& atlas, const WalkLimits& limits) {
  const bool first = !atlas.blind_gate_warned() && log::enabled(Level::Warn, kTarget);
  if (first) atlas.blind_gate_warned() = true;
  const auto& spent_in = limits.spent_in();
  const std::string file = spent_in ? path_to_display(spent_in->file) : std::string("(none)");
  KLOG(first ? Level::Warn : Level::Debug, kTarget,
       "The staleness check spent its time budget before it reached a Python file, so it cannot tell whether "
       "the index is up to date; answering from the index as it stands. Call scan() to bring it up to date",
       log::display("ignore_file", file),
       log::display("step", !spent_in                                       ? "walking the project"
                            : spent_in->step == WalkLimits::Step::Reading ? "reading its rules"
                                                                          : "matching paths against its rules"),
       log::u64("budget_ms", static_cast<uint64_t>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kProbeBudget).count())));
}

// Whether the scan set is still what the last scan indexed. The probe
// walks exactly the files the scan indexes (same walk, ignore rules and
// security filter), so a file the scan never looks at cannot make every
// query rescan. It stops early at a file newer than the recorded newest
// time; a walk that completes compares the digest of what it saw, which also
// catches files deleted, renamed, restored to an older time or resized. A
// walk its time budget stops judges nothing.
// `walk` is the project's walk, built within `limits`.
// The ignore chains the walk builds are kept in `chains`, when given, for the
// retry of unread files after it.
Result<ScanSet> probe_scan_set(Atlas& atlas, const FileWalker& walk, WalkLimits& limits,
                               const Baseline& baseline, uint64_t now_ns, WalkedChains* chains) {
  const auto start = std::chrono::steady_clock::now();
  const bool nanos = baseline.digest.has_value();
  uint64_t files_checked = 0;
  uint64_t newest = 0;
  bool newer_found = false;
  ScanSetDigest digest(atlas.root());

  auto walked = visit_scan_set(
      atlas,
      [&](const WalkedFile& file) {
        ++files_checked;
        std::optional<uint64_t> mtime = file.modified_secs;
        if (nanos) {
          digest.add(file);
          mtime = past_mtime_ns(file, now_ns);
        }
        if (!mtime) return WalkStep::Continue;
        newest = std::max(newest, *mtime);
        if (*mtime <= baseline.threshold) return WalkStep::Continue;
        KLOG(Level::Debug, kProbeTarget, "Found file newer than threshold, early exit",
             log::display("path", path_to_display(file.path)), log::u64(nanos ? "mtime_ns" : "mtime", *mtime),
             log::u64(nanos ? "threshold_ns" : "threshold", baseline.threshold));
        newer_found = true;
        return WalkStep::Stop;
      },
      {}, &limits, {}, chains, &walk);
  if (!walked) return fail(std::move(walked.error()));
  const bool budget_spent = limits.out_of_time();
  if (budget_spent) {
    KLOG(Level::Debug, kProbeTarget, "mtime probe budget exceeded", log::u64("files_checked", files_checked),
         log::u64("elapsed_ms", elapsed_ms(start)));
    if (files_checked == 0) warn_blind_gate(atlas, limits);
  }
  if (newer_found) {
    KLOG(Level::Debug, kProbeTarget, "File modified since last scan", log::u64(nanos ? "newest_ns" : "newest", newest),
         log::u64(nanos ? "last_known_ns" : "last_known", baseline.threshold));
    return ScanSet::Changed;
  }
  KLOG(Level::Debug, kProbeTarget, "mtime probe complete", log::u64("files_checked", files_checked),
       log::u64(nanos ? "newest_mtime_ns" : "newest_mtime", newest), log::u64("elapsed_ms", elapsed_ms(start)));
  if (!nanos || budget_spent) return ScanSet::Unknown;
  if (digest.text() != *baseline.digest) {
    KLOG(Level::Debug, kProbeTarget, "Scan set differs from the last scan", log::u64("files_checked", files_checked));
    return ScanSet::Changed;
  }
  return ScanSet::Unchanged;
}

Result<sqlite::Transaction> begin_read(const Atlas& atlas) {
  auto tx = sqlite::Transaction::begin(atlas.repository().connection(), sqlite::Transaction::Mode::Read);
  if (!tx) return fail(storage::database_error("transaction", tx.error()));
  return std::move(*tx);
}

// Whether the scan, walking now, would keep this listed file and could read
// it, and whether the last scan had in fact failed to read it. It is judged
// first as the walk would meet it, by the names on its way (see
// walk_reach.hpp): a path through a directory link, or through a name the
// walk does not enter, is not tried, and no link is followed for it. Then by
// the security filter, and by its size against the walk's limit, taken from
// the file opened through the project's gate in the very directory its names
// were judged in (a directory swapped for a link since is never passed
// through); the gate judges where a file link leads, opens only a regular
// file and never waits on one. So a planted
// list can make a query read neither a file the scan would never read nor
// more of one than the scan would. The file's own name is judged against the
// ignore rules only once it opens: most listed files stay unreadable, and
// opening one reads nothing.
//
// Opening is not enough: a file that opens but whose read keeps failing (a
// failing disk) would make every query rescan, and each rescan would record
// it again. The read costs no more than the scan's own, and only a file that
// opens is read. A file the index holds rows for was read by the last scan,
// so no scan recorded it as unread: a planted list naming it would otherwise
// ask for a rescan on every query of an index that cannot be rewritten.
//
// Judging it is charged to `limits`: a false answer once they are spent
// judges nothing, and the caller asks them. Running out of descriptors on
// the way, or opening the file, fails the query, naming the limit, as the
// walk does: the file is not known to be unreadable.
Result<bool> readable_again(const Atlas& atlas, WalkReach& reach, const FileWalker& walk, WalkLimits& limits,
                            const std::string& relative) {
  auto reached = reach.reaches(relative);
  if (!reached || !*reached) return reached;
  const std::filesystem::path path = atlas.root() / relative;
  if (!atlas.security_filter().allows(path, &limits)) return false;
  auto opened = reach.open(relative);
  if (!opened && opened.error().kind == core::FileRefusal::Kind::System &&
      core::out_of_descriptors(opened.error().error)) {
    return fail(out_of_descriptors_error(path.parent_path(), opened.error().error));
  }
  if (!opened || !reach.takes(relative)) return false;
  const uint64_t limit = walk.max_file_size();
  if (static_cast<uint64_t>(opened->location.status.st_size) > limit) return false;
  if (!core::read_open_file(opened->fd.get(), {.max_bytes = limit})) return false;
  auto indexed = atlas.repository().has_rows_for_file(relative);
  if (!indexed) return fail(std::move(indexed.error()));
  return !*indexed;
}

// A file the last scan could not read (a permission, a passing I/O error)
// changes neither its size nor its time when it becomes readable again, so
// the digest cannot tell; each is tried again here, a window of the list per
// query in turn, so that one made readable is noticed within a few queries
// however many others stay unread. One whose content failed to parse waits
// for a change the digest sees. A window runs within a time budget, which
// holds inside each entry (its ignore files, its rules), the next query
// going on where it stopped; Ctrl-C ends it as soon. The ignore chains the
// gate's walk built in this query (`chains`) are not read again.
Result<bool> unread_file_readable(Atlas& atlas, const FileWalker& probe_walk, const std::vector<std::string>& unread,
                                  const WalkedChains& chains) {
  RetryWindow& window = atlas.unread_retry();
  const RetryWindow::Span span = window.next(unread.size());
  if (span.count == 0) return false;
  const auto start = std::chrono::steady_clock::now();
  WalkLimits limits("while trying again the files the last scan could not read", start + kRetryBudget);
  const WalkLimits::Scope scope(limits);
  const core::ProjectFiles files = atlas.project_files();
  WalkReach reach(probe_walk, files, limits, &chains);
  for (std::size_t i = 0; i < span.count; ++i) {
    const std::string& relative = unread[(span.first + i) % unread.size()];
    auto readable = readable_again(atlas, reach, probe_walk, limits, relative);
    if (!readable) return fail(std::move(readable.error()));
    if (const auto& interrupted = limits.interrupted()) return fail(AtlasError(*interrupted));
    // Judged to the end: a file found readable counts whatever the clock says now.
    if (*readable) {
      KLOG(Level::Debug, kProbeTarget, "A file the last scan could not read is readable now",
           log::display("path", path_to_display(atlas.root() / relative)));
      return true;
    }
    if (limits.out_of_time()) {
      KLOG(Level::Debug, kProbeTarget, "Retry budget exceeded", log::u64("files_tried", i),
           log::u64("elapsed_ms", elapsed_ms(start)));
      window.stopped(span, i, unread.size());
      return false;
    }
  }
  return false;
}

// What the gate makes of the index. AgeOnly, UnsoundRecord and
// UnreadReadable: the files being those indexed (or not seen to differ, for
// the last) and git HEAD unmoved, only the index's age asks for a rescan, or
// a record of unread files that no scan wrote (it cannot say which files to
// try again, and a rescan writes a sound one), or a file the last scan could
// not read that reads now.
enum class Staleness { Fresh, Stale, AgeOnly, UnsoundRecord, UnreadReadable };

// Runs inside the read transaction the query goes on to read in.
Result<Staleness> judge_stale(Atlas& atlas, GitQueries& git) {
  const auto& repo = atlas.repository();
  const uint64_t now_ns = wall_clock_ns();
  const uint64_t now = now_ns / kNanosPerSec;
  auto baseline = read_baseline(repo, now_ns);
  if (!baseline) return fail(std::move(baseline.error()));
  auto commit_read = bookkeeping(repo.get_metadata("last_git_commit"));
  if (!commit_read) return fail(std::move(commit_read.error()));
  std::optional<std::string> stored_commit = std::move(*commit_read);
  if (stored_commit && stored_commit->empty()) stored_commit.reset();
  auto scanned = bookkeeping(repo.last_scan());
  if (!scanned) return fail(std::move(scanned.error()));
  uint64_t last_scan = 0;
  // A completion time before the epoch can only come from a damaged row, one
  // after now from a planted row (or a clock set back); either counts as no
  // completed scan, so the next scan writes a sound one.
  if (*scanned && **scanned > 0 && static_cast<uint64_t>(**scanned) <= now) {
    last_scan = static_cast<uint64_t>(**scanned);
  }
  auto count = repo.count();
  if (!count) return fail(std::move(count.error()));

  if (*count == 0 && last_scan == 0) {
    KLOG(Level::Info, kTarget, "Index is empty, performing initial scan (zero-config mode)");
    return Staleness::Stale;
  }
  if (last_scan == 0) {
    KLOG(Level::Info, kTarget, "No previous scan found, performing full scan");
    return Staleness::Stale;
  }
  if (stored_commit) {
    auto asked = git.head();
    if (!asked) return fail(std::move(asked.error()));
    if (const auto& current = asked->commit; current && *current != *stored_commit) {
      KLOG(Level::Debug, kProbeTarget, "Git HEAD changed", log::display("stored", *stored_commit),
           log::display("current", *current));
      KLOG(Level::Info, kTarget, "Git HEAD changed, rescanning", log::display("old_head", *stored_commit),
           log::display("new_head", *current));
      return Staleness::Stale;
    }
  }
  // The chains are kept only where a retry of unread files may use them.
  auto unread = read_unread_files(repo);
  if (!unread) return fail(std::move(unread.error()));
  WalkedChains chains;
  const bool retry_ahead = *unread && !(*unread)->empty();
  WalkLimits probe_limits("while checking whether the index is up to date",
                          std::chrono::steady_clock::now() + kProbeBudget);
  // Building the walk reads the root's `.kolmaignore`: within the budget too.
  const FileWalker walk = [&] {
    const WalkLimits::Scope scope(probe_limits);
    return atlas.project_walk();
  }();
  auto probed = probe_scan_set(atlas, walk, probe_limits, *baseline, now_ns, retry_ahead ? &chains : nullptr);
  if (!probed) return fail(std::move(probed.error()));
  const ScanSet scan_set = *probed;
  if (scan_set == ScanSet::Changed) {
    KLOG(Level::Info, kTarget, "File modifications detected, rescanning");
    return Staleness::Stale;
  }
  if (!*unread) {
    KLOG(Level::Info, kTarget, "The record of files the last scan could not read is not one a scan writes, rescanning");
    return scan_set == ScanSet::Unchanged ? Staleness::UnsoundRecord : Staleness::Stale;
  }
  const uint64_t age = now - last_scan;
  if (age > kMaxIndexAgeSecs) {
    KLOG(Level::Debug, kProbeTarget, "Index exceeded max age", log::u64("age_secs", age),
         log::u64("max_secs", kMaxIndexAgeSecs));
    KLOG(Level::Info, kTarget, "Index exceeded max age, rescanning", log::u64("age_secs", age),
         log::u64("max_secs", kMaxIndexAgeSecs));
    return scan_set == ScanSet::Unchanged ? Staleness::AgeOnly : Staleness::Stale;
  }
  // Rules the gate's walk could not read within its budget would cost the
  // retry its own budget again, reading them from the start: it waits for a
  // query whose walk gets through them (the WARN above says when none can).
  // So does a walk whose root `.kolmaignore` patterns are unknown, which
  // the retry could judge no file against.
  const auto& spent_in = probe_limits.spent_in();
  if ((spent_in && spent_in->step == WalkLimits::Step::Reading) || walk.filter().rules_error()) {
    KLOG(Level::Debug, kProbeTarget, "Not trying unread files again: the check's walk did not finish reading the "
                                     "ignore rules",
         log::display("ignore_file", spent_in ? path_to_display(spent_in->file) : std::string("(none)")));
    KLOG(Level::Debug, kTarget, "Index is fresh, no scan needed");
    return Staleness::Fresh;
  }
  // Past the age check: without this file the index would be answered from
  // as it stands, so it still may be when the rescan cannot be written.
  auto readable = unread_file_readable(atlas, walk, **unread, chains);
  if (!readable) return fail(std::move(readable.error()));
  if (*readable) {
    KLOG(Level::Info, kTarget, "A file that failed to read is readable now, rescanning");
    // A walk cut short saw too little to vouch for the other files, so a
    // rescan that cannot write then fails the query, as for any change.
    return scan_set == ScanSet::Unchanged ? Staleness::UnreadReadable : Staleness::Stale;
  }
  KLOG(Level::Debug, kTarget, "Index is fresh, no scan needed");
  return Staleness::Fresh;
}

std::string_view unwritable_warning(Staleness stale) {
  switch (stale) {
    case Staleness::AgeOnly:
      return "Index exceeded max age but cannot be rewritten, answering from it as it stands";
    case Staleness::UnsoundRecord:
      return "Index keeps a record of unread files that no scan wrote but cannot be rewritten, answering from it as "
             "it stands";
    default:
      return "A file the last scan could not read is readable now but the index cannot be rewritten, answering from "
             "it as it stands";
  }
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

Result<sqlite::Transaction> ensure_indexed(Atlas& atlas) {
  KLOG_SPAN(span, Level::Info, kTarget, "ensure_indexed");
  auto read = begin_read(atlas);
  if (!read) return read;
  if (!atlas.config().atlas.auto_scan_on_first_search) {
    KLOG(Level::Debug, kTarget, "auto_scan_on_first_search disabled, skipping staleness check");
    return read;
  }
  // The gate and the rescan it may run are one call: the rescan records the
  // HEAD the gate read, and a git that went unanswered at the gate is not
  // waited for again.
  GitQueries git(atlas.root());
  auto stale = judge_stale(atlas, git);
  if (!stale) return fail(std::move(stale.error()));
  if (*stale == Staleness::Fresh) return read;
  // The scan takes the write lock, which this transaction's read lock would
  // keep from committing.
  read->rollback();
  auto rescanned = atlas.scan(git);
  if (rescanned) return begin_read(atlas);
  // Nothing the files did asked for this rescan: they are the ones indexed
  // (or, for a file that reads again, none was seen to change) and git HEAD
  // has not moved, so the index as it stands is still the project's. One
  // that cannot be written (a read-only checkout, a full disk) keeps
  // answering instead of failing every query.
  if (*stale != Staleness::Stale && storage::is_unwritable(rescanned.error())) {
    KLOG(Level::Warn, kTarget, unwritable_warning(*stale), log::display("error", rescanned.error().message()));
    return begin_read(atlas);
  }
  return fail(std::move(rescanned.error()));
}

}  // namespace kolma::atlas
