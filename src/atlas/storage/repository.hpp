// The index database of one project: the only code that issues SQL against
// it. Every operation reports failures as AtlasError::Database naming the
// failing step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "atlas/analysis/detected_pattern.hpp"
#include "atlas/artifact.hpp"
#include "atlas/error.hpp"
#include "atlas/records.hpp"
#include "atlas/storage/bulk_load.hpp"
#include "atlas/storage/longest_value.hpp"
#include "atlas/storage/name_index.hpp"
#include "atlas/storage/sqlite.hpp"
#include "core/config.hpp"

namespace kolma::atlas::storage {

inline constexpr std::string_view kDefaultDbFilename = "atlas.sqlite";

// The 22 artifact columns in the order artifact_from_row reads them. Other
// queries over artifacts (the feature query) append their WHERE/ORDER BY.
inline constexpr std::string_view kArtifactSelect =
    "SELECT symbol_name, qualified_name, kind, file_path, module_path, signature, docstring, feature, tags, hash, "
    "line_start, line_end, http_method, route_path, router_prefix, direct_dependencies, dependency_chain, "
    "security_dependencies, request_models, response_models, pydantic_fields_summary, pydantic_validators_summary "
    "FROM artifacts";

// The configured database file name comes from the analysed project itself,
// so only a plain name inside .kolma is honoured; anything that could reach
// elsewhere (a separator, ".", "..", empty, NUL) falls back to the default
// with a warning.
std::string safe_db_filename(std::string_view configured);

// Tells whether the database may have changed since an earlier stamp: other
// connections' commits move data_version, this connection's own writes move
// own_changes. Equal stamps mean the tables read the same.
struct ChangeStamp {
  int64_t data_version = 0;
  int64_t own_changes = 0;
  bool operator==(const ChangeStamp&) const = default;
};

// One row of kArtifactSelect. A NULL or wrongly typed required column fails
// the row; a damaged JSON list column reads as an empty list.
sqlite::Expected<Artifact> artifact_from_row(const sqlite::Statement& row);

// Upserts many artifacts through one prepared statement. Obtained from
// Repository::artifact_writer; valid while the repository lives.
class ArtifactWriter {
 public:
  // Inserts, or overwrites every column but id, qualified_name and created_at
  // of the row with the same qualified name.
  Status write(const Artifact& artifact, std::string_view text_blob);

 private:
  friend class Repository;
  explicit ArtifactWriter(sqlite::Statement stmt) : stmt_(std::move(stmt)) {}
  sqlite::Statement stmt_;
};

class Repository {
 public:
  // Creates the parent directory, opens the file (refusing symbolic links,
  // defensive mode), restricts it to mode 0600, enables foreign keys, installs
  // the base schema and migrates an older schema. No value longer than
  // `longest_value` bytes is read or written (see longest_value.hpp).
  static Result<Repository> open(const std::filesystem::path& db_path,
                                 std::size_t longest_value = longest_stored_value(core::AtlasConfig{}.max_file_size));

  // For code that runs its own statements on the index (patterns, feature query).
  const sqlite::Connection& connection() const { return conn_; }
  // A statement reading rows of `table`, one of the index's own tables. A
  // table not laid out as the index lays out its own (see own_table.hpp)
  // fails here, as a damaged table fails to prepare: operation "prepare".
  Result<sqlite::Statement> prepare_read(std::string_view table, std::string_view sql) const;

  // -- artifacts
  Status upsert_artifact(const Artifact& artifact, std::string_view text_blob) const;
  Result<ArtifactWriter> artifact_writer() const;
  // The same upsert for many artifacts in order, text_blobs[i] belonging to
  // artifacts[i]. Stops at the first failure with some of the earlier rows
  // written; run it inside a transaction to keep all or nothing.
  Status upsert_artifacts(std::span<const Artifact> artifacts, std::span<const std::string> text_blobs) const;
  // Ranked: exact symbol name, exact qualified name, symbol prefix, qualified
  // prefix, then the rest; each rank by symbol name. The query is a LIKE
  // pattern on purpose ("%" and "_" are wildcards).
  Result<std::vector<Artifact>> search(std::string_view query, uint32_t limit) const;
  // Ordered by file_path, then line_start.
  Result<std::vector<Artifact>> get_all_artifacts() const;

  // -- the in-memory name search (see name_index.hpp); run these inside one
  // read transaction so that the stamp, the index and the rows agree.
  Result<ChangeStamp> change_stamp() const;
  // Absent when some searched value is not text, or texts would not compare
  // the way NameIndex compares them (another encoding or collation): only
  // the SQL search is exact then.
  Result<std::optional<NameIndex>> load_name_index() const;
  // The artifacts with these ids, in the order given; an id without a row is
  // left out. Failures are reported as the search reports them.
  Result<std::vector<Artifact>> artifacts_by_id(std::span<const int64_t> ids) const;
  // The longest pattern, in bytes, SQLite's LIKE accepts on this connection.
  std::size_t like_pattern_limit() const;
  Result<int64_t> count() const;

  // -- metadata and scan runs
  Result<std::optional<std::string>> get_metadata(std::string_view key) const;
  // The same, for a value that must not cost more than `longest` bytes: one
  // stored longer fails (SQLITE_TOOBIG) without being loaded.
  Result<std::optional<std::string>> get_metadata(std::string_view key, std::size_t longest) const;
  Status set_metadata(std::string_view key, std::string_view value) const;
  // Unix seconds of the newest completed run (highest id), if any.
  Result<std::optional<int64_t>> last_scan() const;
  Result<int64_t> record_scan_run(uint64_t artifacts_found, uint64_t files_scanned, uint64_t files_failed,
                                  uint64_t duration_ms, const std::optional<std::string>& git_commit,
                                  const std::optional<std::string>& git_branch) const;

  // -- import and call edges; each batch is stored whole or not at all
  Status insert_imports(const std::vector<ImportRecord>& records) const;
  Status insert_call_edges(const std::vector<CallEdge>& edges) const;
  Result<ImportGraph> get_all_imports() const;
  Result<CallGraph> get_all_calls() const;

  // -- findings of the pattern detection
  // Deletes every stored finding and inserts these, in order, in one
  // transaction: on failure the earlier findings stay.
  Status replace_patterns(const std::vector<DetectedPattern>& patterns) const;
  // Highest confidence first (as stored, before it is bounded to 0..1), then by name.
  Result<std::vector<DetectedPattern>> get_patterns() const;

  // -- keeping the index in step with the project
  // Removes the artifact, import and call rows recorded for these files
  // (root-relative path texts). Called for re-parsed files before their new
  // rows are written, inside the scan's transaction.
  Status delete_rows_for_files(const std::vector<std::string>& file_paths) const;
  // Removes the rows of every file not in `kept`. The scan keeps the files
  // it parsed: files gone, no longer scanned or failing to read or parse
  // lose their rows.
  Status delete_rows_not_in(const std::unordered_set<std::string>& kept) const;
  // Whether any artifact, import or call row is recorded for this file
  // (a root-relative path text): whether a scan has read it.
  Result<bool> has_rows_for_file(std::string_view file_path) const;

  // -- loading many rows at once (see bulk_load.hpp)
  Result<BulkLoad> begin_bulk_load(std::span<const TableLoad> tables) const;

 private:
  explicit Repository(sqlite::Connection conn) : conn_(std::move(conn)) {}
  Result<std::vector<Artifact>> read_artifacts(sqlite::Statement& stmt) const;
  sqlite::Connection conn_;
};

}  // namespace kolma::atlas::storage
