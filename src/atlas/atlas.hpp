// The index engine of one project: its configuration, its open index
// database and its canonical root. Every query and analysis goes through it.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "atlas/analysis/analysis_tables.hpp"
#include "atlas/analysis/detected_pattern.hpp"
#include "atlas/error.hpp"
#include "atlas/index_snapshot.hpp"
#include "atlas/name_search.hpp"
#include "atlas/retry_window.hpp"
#include "atlas/scan_result.hpp"
#include "atlas/scanner/walker.hpp"
#include "atlas/security_filter.hpp"
#include "atlas/storage/repository.hpp"
#include "core/config.hpp"

namespace kolma::atlas {

class GitQueries;

class Atlas {
 public:
  // Canonicalises the root, loads `<root>/.kolma/config.toml`
  // (load_project_config: defaults on any failure) and opens the index database, creating and migrating it as
  // needed. Nothing stays open on failure.
  static Result<Atlas> create(const std::filesystem::path& project_root);

  Atlas(Atlas&&) noexcept = default;
  Atlas& operator=(Atlas&&) noexcept = default;
  Atlas(const Atlas&) = delete;
  Atlas& operator=(const Atlas&) = delete;

  const core::Config& config() const { return config_; }
  const storage::Repository& repository() const { return repository_; }
  // Canonical and absolute; every root-relative path of the index is relative to it.
  const std::filesystem::path& root() const { return project_root_; }
  // The database file actually opened: a configured name that is not a
  // plain file name is replaced by the default.
  const std::filesystem::path& db_path() const { return db_path_; }

  // The security filter of the configuration; a relative path is taken
  // below the project root.
  bool is_file_allowed(const std::filesystem::path& path) const;
  const SecurityFilter& security_filter() const { return security_filter_; }
  // The gate for reading the project's files: inside the root, and where
  // they really lie allowed by the security filter. Valid while the engine
  // lives.
  core::ProjectFiles project_files() const { return core::ProjectFiles(project_root_, security_filter_.read_permit()); }
  // The project walk every operation uses, links judged by the security filter.
  FileWalker project_walk() const;

  // To be called as each call of the engine's user begins (not by a call
  // nested in another one): the call's lock waits may take the whole limit
  // again, and an index file deleted or replaced since it was opened (a
  // user rebuilding the index, `git clean`) is opened afresh at its path,
  // created when absent, with every check `create` makes; what was read of
  // the old file is forgotten. Fails only when that open fails.
  Status begin_call();

  // Fails when the project root is no longer a directory at its path
  // (renamed or deleted since the engine was made): the walks of calls that
  // do not open the index would otherwise find nothing there and answer as
  // for an empty project.
  Status require_root() const;

  // A full scan of the project into the index. The index then reflects the
  // project as it is: rows of re-parsed files are replaced, and rows of files
  // gone from the scan set or failing to read or parse are removed. All row
  // writes of a scan commit together or not at all. Scans land in the order
  // they read the project: a scan that finds, once it holds the write lock,
  // an index written by a scan that began reading the project after it did
  // leaves that index as it is and returns what it found, without writing
  // (`ScanResult::superseded`).
  Result<ScanResult> scan();
  // The same, as part of a larger call whose git answer it shares (the
  // rescan of a gated query records the HEAD the gate read).
  Result<ScanResult> scan(GitQueries& git);

  // Repository::search, answered from the engine's in-memory copy of the
  // searched names: same rows, order and errors, without a full table read.
  Result<std::vector<Artifact>> search_names(std::string_view query, uint32_t limit) {
    return name_search_.run(repository_, query, limit);
  }

  // Repository::get_all_artifacts, read again only once the database changed.
  Result<std::shared_ptr<const std::vector<Artifact>>> all_artifacts();

  // Repository::replace_patterns. The write leaves the tables the analyses
  // read as they were, so the copies held stay current across it.
  Status replace_patterns(const std::vector<DetectedPattern>& patterns);

  // The tables the analyses read whole, from memory while the database is unchanged.
  Result<AnalysisData> analysis_tables(uint8_t needs) { return analysis_tables_.read(repository_, needs); }

  // Every artifact and the callee lists of the call graph, as the reports
  // that follow calls read them; built from the tables above, again only
  // after the database changed.
  Result<std::shared_ptr<const IndexTables>> index_tables();

  // Where the staleness gate goes on trying the files the last scan could
  // not read: each gated query of this engine takes up the list where the
  // previous one left it.
  RetryWindow& unread_retry() { return unread_retry_; }

  // Whether this engine has warned that its staleness gate spent its whole
  // budget before it met a Python file: said once, then at debug level.
  bool& blind_gate_warned() { return blind_gate_warned_; }

 private:
  Atlas(core::Config config, storage::Repository repository, std::filesystem::path root, std::filesystem::path db)
      : config_(std::move(config)),
        repository_(std::move(repository)),
        project_root_(std::move(root)),
        db_path_(std::move(db)),
        security_filter_(config_.security, project_root_) {}

  core::Config config_;
  storage::Repository repository_;
  std::filesystem::path project_root_;
  std::filesystem::path db_path_;
  // Built from the members above, so declared after them.
  SecurityFilter security_filter_;
  NameSearch name_search_;
  AnalysisTables analysis_tables_;
  IndexSnapshot index_snapshot_;
  RetryWindow unread_retry_;
  bool blind_gate_warned_ = false;
};

}  // namespace kolma::atlas
