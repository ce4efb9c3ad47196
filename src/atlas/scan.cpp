// The full scan: walk, security filter, parse, records, dependency pass,
// then every row write of the run in one transaction.
#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include "atlas/artifact_builder.hpp"
#include "atlas/atlas.hpp"
#include "atlas/dependency_chains.hpp"
#include "atlas/git.hpp"
#include "atlas/parser/python_parser.hpp"
#include "atlas/scan_records.hpp"
#include "atlas/scan_set.hpp"
#include "atlas/staleness.hpp"
#include "atlas/storage/database_error.hpp"
#include "atlas/unread_files.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {

namespace fs = std::filesystem;
using log::Level;

namespace {

constexpr std::string_view kTarget = "kolma_atlas";

std::string text_blob(const Artifact& a) {
  std::string blob = a.symbol_name;
  auto add = [&blob](std::string_view text) {
    blob += ' ';
    blob += text;
  };
  add(a.qualified_name);
  add(artifact_kind_text(a.kind));
  if (a.signature) add(*a.signature);
  if (a.docstring) add(*a.docstring);
  if (a.feature) add(*a.feature);
  for (const std::string& tag : a.tags) add(tag);
  return blob;
}

// What a run has collected before anything is written.
struct ScanRecords {
  std::vector<std::string> parsed_files;   // relative paths of files that parsed
  UnreadFiles unread_files;               // files the system would not let be read
  std::vector<Artifact> artifacts;
  std::vector<ImportRecord> imports;
  std::vector<CallEdge> calls;
};

// What the walk saw of the scan set, for the staleness gate.
struct ScanSetRecord {
  uint64_t read_began_ns = 0;    // when the walk began
  uint64_t newest_mtime = 0;     // whole seconds, every file
  uint64_t newest_past_ns = 0;   // nanoseconds, files not dated after the walk began
  std::string digest;
};

// `commit`: git's HEAD as the scan began, recorded in the scan's own row too.
Status record_scan_metadata(const Atlas& atlas, const ScanSetRecord& seen, const UnreadFiles& unread,
                            const std::optional<std::string>& commit) {
  const auto& repo = atlas.repository();
  if (auto rc = repo.set_metadata(kScanReadBeganKey, std::to_string(seen.read_began_ns)); !rc) return rc;
  if (auto rc = repo.set_metadata("last_known_latest_mtime", std::to_string(seen.newest_mtime)); !rc) return rc;
  if (auto rc = repo.set_metadata(kLatestMtimeNsKey, std::to_string(seen.newest_past_ns)); !rc) return rc;
  if (auto rc = repo.set_metadata(kScanSetDigestKey, seen.digest); !rc) return rc;
  if (auto rc = record_unread_files(repo, unread); !rc) return rc;
  if (commit) {
    if (auto rc = repo.set_metadata("last_git_commit", *commit); !rc) return rc;
  }
  return {};
}

// Whether the index was written by a scan that began reading the project
// after `read_began_ns`. A time later than now cannot come from a scan of
// this machine (a planted database, a clock set back) and tells nothing; a
// record that cannot be read tells nothing either, and this scan rewrites it.
bool written_by_later_reading(const storage::Repository& repo, uint64_t read_began_ns) {
  auto stored = repo.get_metadata(kScanReadBeganKey);
  if (!stored || !*stored) return false;
  const auto began = parse_stored_mtime(**stored);
  return began && *began > read_began_ns && *began <= wall_clock_ns();
}

// The artifacts a run built, counted as the table would hold them: one per
// qualified name.
std::size_t distinct_artifacts(const std::vector<Artifact>& artifacts) {
  std::unordered_set<std::string_view> names;
  for (const Artifact& a : artifacts) names.insert(a.qualified_name);
  return names.size();
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

Result<ScanResult> Atlas::scan() {
  GitQueries git(project_root_);
  return scan(git);
}

Result<ScanResult> Atlas::scan(GitQueries& git) {
  KLOG_SPAN(span, Level::Info, kTarget, "scan");
  const auto start = std::chrono::steady_clock::now();
  ScanResult result;

  // HEAD as the walk begins: a commit made while the scan reads the project
  // is then one the next query sees as new. Asked before the write lock is
  // taken, so that a slow git never holds up another process's writes.
  const auto head = git.head();
  if (!head) return fail(std::move(head.error()));

  // Walk and security filter; the walk's metadata read gives the mtimes.
  std::vector<fs::path> files;
  ScanSetRecord seen;
  ScanSetDigest digest(project_root_);
  const uint64_t walk_began_ns = wall_clock_ns();
  seen.read_began_ns = walk_began_ns;
  auto walked = visit_scan_set(
      *this,
      [&](const WalkedFile& file) {
        if (file.modified_secs) seen.newest_mtime = std::max(seen.newest_mtime, *file.modified_secs);
        if (auto ns = past_mtime_ns(file, walk_began_ns)) seen.newest_past_ns = std::max(seen.newest_past_ns, *ns);
        digest.add(file);
        files.push_back(file.path);
        return WalkStep::Continue;
      },
      [](const WalkedFile& file) {
        KLOG(Level::Debug, kTarget, "Skipping file denied by security configuration during scan",
             log::display("file", path_to_display(file.path)));
      },
      {},
      [&result](const fs::path& dir, std::string_view reason) {
        // Its files are not in the scan set, so they lose their rows: the
        // report must say why they are gone.
        const std::string message = AtlasError(AtlasError::WalkDirectory{dir, std::string(reason)}).message();
        KLOG(Level::Warn, kTarget, "Failed to read directory", log::display("directory", path_to_display(dir)),
             log::display("error", message));
        add_failed_file(result, dir, message);
      });
  // A walk cut short lists only part of the project: nothing is written.
  if (!walked) return fail(std::move(walked.error()));
  seen.digest = digest.text();
  result.files_scanned = files.size();
  KLOG(Level::Info, kTarget, "Found security-allowed Python files", log::u64("file_count", files.size()));

  // Read through the gate: a file swapped for a link since the walk judged
  // it is judged again where it now leads.
  auto parser = PythonParser::create(project_files());
  if (!parser) return fail(std::move(parser.error()));

  const ModuleMap module_map = build_module_map(project_root_, files);
  ScanRecords records;
  records.parsed_files.reserve(files.size());
  for (const fs::path& file : files) {
    auto parsed = parser->parse_file(file);
    // Ctrl-C ends the scan before anything is written, not just this file.
    if (!parsed && parsed.error().is<AtlasError::Interrupted>()) return fail(std::move(parsed.error()));
    if (!parsed) {
      const auto* failure = parsed.error().get_if<AtlasError::ParseFile>();
      // Says nothing of the file, only of the moment: listed as failed, it
      // would lose its rows for as long as the process holds that many files.
      if (failure && core::out_of_descriptors(failure->os_errno)) {
        return fail(AtlasError::ParseFile{
            file, "Failed to read file: " + core::out_of_descriptors_text(failure->os_errno), failure->os_errno});
      }
      if (failure && failure->os_errno != 0) records.unread_files.add(relative_path_text(project_root_, file));
      const std::string error = parsed.error().message();
      KLOG(Level::Warn, kTarget, "Failed to parse file", log::display("file", path_to_display(file)),
           log::display("error", error));
      add_failed_file(result, file, error);
      continue;
    }
    ++result.files_parsed;
    std::string rel = relative_path_text(project_root_, file);
    append_import_records(module_map, rel, parsed->imports, records.imports);
    append_call_edges(rel, parsed->calls, records.calls);
    for (Artifact& artifact : artifacts_from_parsed_file(project_root_, std::move(*parsed), file)) {
      count_artifact_kind(result, artifact.kind);
      records.artifacts.push_back(std::move(artifact));
    }
    records.parsed_files.push_back(std::move(rel));
  }

  resolve_dependencies_and_auth(records.artifacts, records.calls);

  // One transaction for every row of the run: a scan that stops half-way,
  // by error or by a killed process, leaves the previous index intact. It
  // reads before it writes (the bulk load counts rows), so it must hold the
  // write lock from the start to wait for another process's scan.
  const storage::Repository& repo = repository_;
  auto tx = sqlite::Transaction::begin(repo.connection(), sqlite::Transaction::Mode::Write);
  if (!tx) return fail(storage::database_error("transaction", tx.error()));

  // Scans land in the order they read the project. One that read it after
  // this one did (another process's, while this one parsed) has written a
  // newer index meanwhile: writing over it would put older content back.
  if (written_by_later_reading(repo, seen.read_began_ns)) {
    result.superseded = true;
    result.artifacts_found = distinct_artifacts(records.artifacts);
    result.duration_ms = elapsed_ms(start);
    KLOG(Level::Info, kTarget, "A scan that read the project later has already written the index, leaving it as it is",
         log::u64("artifacts", result.artifacts_found), log::u64("files_parsed", result.files_parsed),
         log::u64("files_failed", result.files_failed), log::u64("duration_ms", result.duration_ms));
    return result;
  }

  {
    // Every scan re-parses the whole project, so its rows replace nearly all
    // of each table: deleting and loading them without the secondary indexes
    // and building those once at the end is much cheaper than keeping them
    // in step row by row.
    const storage::TableLoad loads[] = {{"artifacts", records.artifacts.size()},
                                        {"imports", records.imports.size()},
                                        {"calls", records.calls.size()}};
    auto bulk = repo.begin_bulk_load(loads);
    if (!bulk) return fail(std::move(bulk.error()));

    // Re-parsed files get their rows anew; every other file loses its rows:
    // one that left the scan set, and one that failed to read or parse, whose
    // earlier definitions, imports and calls no longer describe it.
    if (auto rc = repo.delete_rows_for_files(records.parsed_files); !rc) return fail(std::move(rc.error()));
    const std::unordered_set<std::string> kept(records.parsed_files.begin(), records.parsed_files.end());
    if (auto rc = repo.delete_rows_not_in(kept); !rc) return fail(std::move(rc.error()));

    std::vector<std::string> blobs;
    blobs.reserve(records.artifacts.size());
    for (const Artifact& artifact : records.artifacts) blobs.push_back(text_blob(artifact));
    if (auto rc = repo.upsert_artifacts(records.artifacts, blobs); !rc) return fail(std::move(rc.error()));
    if (auto rc = repo.insert_imports(records.imports); !rc) return fail(std::move(rc.error()));
    if (auto rc = repo.insert_call_edges(records.calls); !rc) return fail(std::move(rc.error()));
    if (auto rc = bulk->finish(); !rc) return fail(std::move(rc.error()));
  }

  auto count = repo.count();
  if (!count) return fail(std::move(count.error()));
  const size_t built = result.artifacts_found;
  const size_t stored = static_cast<size_t>(std::max<int64_t>(*count, 0));
  result.artifacts_found = stored;

  if (auto rc = record_scan_metadata(*this, seen, records.unread_files, head->commit); !rc) {
    return fail(std::move(rc.error()));
  }
  result.duration_ms = elapsed_ms(start);
  auto run = repo.record_scan_run(result.artifacts_found, result.files_scanned, result.files_failed,
                                  result.duration_ms, head->commit, head->branch);
  if (!run) return fail(std::move(run.error()));

  if (auto rc = tx->commit(); !rc) return fail(storage::database_error("commit", rc.error()));

  KLOG(Level::Debug, "kolma_atlas::storage::repository", "Stored artifacts", log::u64("count", built));
  KLOG(Level::Info, kTarget, "Stored imports and calls", log::u64("import_count", records.imports.size()),
       log::u64("call_count", records.calls.size()));
  if (built > stored) {
    KLOG(Level::Debug, kTarget, "Some artifacts had duplicate qualified_names and were merged",
         log::u64("processed", built), log::u64("stored", stored), log::u64("duplicates", built - stored));
  }
  KLOG(Level::Info, kTarget, "Scan complete", log::u64("artifacts", result.artifacts_found),
       log::u64("files_parsed", result.files_parsed), log::u64("files_failed", result.files_failed),
       log::u64("duration_ms", result.duration_ms));
  return result;
}

}  // namespace kolma::atlas
