#include "atlas/atlas.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <system_error>

#include "atlas/project_config.hpp"
#include "atlas/storage/database_error.hpp"
#include "atlas/storage/regular_files_only.hpp"
#include "core/logging.hpp"

namespace kolma::atlas {

namespace fs = std::filesystem;

namespace {

Result<storage::Repository> open_repository(const fs::path& db_path, const core::Config& config) {
  return storage::Repository::open(db_path, storage::longest_stored_value(config.atlas.max_file_size));
}

}  // namespace

Result<Atlas> Atlas::create(const fs::path& project_root) {
  KLOG_SPAN(span, log::Level::Info, "kolma_atlas", "new", log::display("project", path_to_display(project_root)));

  std::error_code ec;
  fs::path root = fs::canonical(project_root, ec);
  if (ec) {
    return fail(AtlasError::WalkDirectory{
        project_root, "Failed to resolve project root: " + IoError::from_error_code(ec).to_string()});
  }

  core::Config config = load_project_config(root);
  // A repository's own config can take the replaceable denials off; the
  // user hears of it once, by entry, never by file.
  if (const std::string dropped = dropped_security_defaults(config.security); !dropped.empty()) {
    KLOG(log::Level::Warn, "kolma_atlas", "The project's security configuration no longer denies some defaults",
         log::display("dropped", dropped));
  }
  // The configured name comes from the analysed project itself; only a
  // plain file name inside .kolma is honoured.
  fs::path db_path = root / ".kolma" / storage::safe_db_filename(config.atlas.db_filename);

  auto repository = open_repository(db_path, config);
  if (!repository) return fail(std::move(repository.error()));

  KLOG(log::Level::Info, "kolma_atlas", "Atlas initialized", log::display("db_path", path_to_display(db_path)));
  return Atlas(std::move(config), std::move(*repository), std::move(root), std::move(db_path));
}

Status Atlas::begin_call() {
  const sqlite::Connection& conn = repository_.connection();
  conn.restart_lock_wait();
  // SQLite refuses such a file as it opens it (pinned_directory_vfs.hpp), but
  // only as "unable to open database file".
  if (auto irregular = sqlite::irregular_database_file(db_path_)) {
    return fail(storage::database_error("open", sqlite::Error{SQLITE_CANTOPEN, std::move(*irregular)}));
  }
  if (!conn.file_moved()) return {};
  // The project itself renamed or deleted: opening its index afresh at the
  // old path would make the root again there, empty.
  if (auto root = require_root(); !root) return root;
  // The old connection would go on with a file no one else sees, failing
  // every write as read-only; whatever now lies at the path (a new index
  // another process wrote, or nothing) is the project's index.
  KLOG(log::Level::Info, "kolma_atlas", "Index file was deleted or replaced since it was opened, opening it afresh",
       log::display("db_path", path_to_display(db_path_)));
  auto reopened = open_repository(db_path_, config_);
  if (!reopened) return fail(std::move(reopened.error()));
  repository_ = std::move(*reopened);
  name_search_ = NameSearch();
  analysis_tables_ = AnalysisTables();
  index_snapshot_ = IndexSnapshot();
  return {};
}

Status Atlas::require_root() const {
  struct stat st {};
  const int gone = ::stat(project_root_.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (gone == 0) return {};
  return fail(AtlasError::WalkDirectory{project_root_,
                                        "Failed to resolve project root: " + IoError::from_errno(gone).to_string()});
}

bool Atlas::is_file_allowed(const fs::path& path) const {
  return security_filter_.allows(path);
}

FileWalker Atlas::project_walk() const {
  return FileWalker::for_project(project_root_, config_.atlas, security_filter_.read_permit());
}

Result<std::shared_ptr<const std::vector<Artifact>>> Atlas::all_artifacts() {
  auto tables = analysis_tables_.read(repository_, AnalysisTables::kArtifacts);
  if (!tables) return fail(std::move(tables.error()));
  return std::move(tables->artifacts);
}

Result<std::shared_ptr<const IndexTables>> Atlas::index_tables() {
  auto tables = analysis_tables_.read(repository_, AnalysisTables::kCalls | AnalysisTables::kArtifacts);
  if (!tables) return fail(std::move(tables.error()));
  return index_snapshot_.current(*tables);
}

Status Atlas::replace_patterns(const std::vector<DetectedPattern>& patterns) {
  auto before = repository_.change_stamp();
  if (auto rc = repository_.replace_patterns(patterns); !rc) return rc;
  // Without both stamps the tables are simply read again next time.
  auto after = repository_.change_stamp();
  if (before && after) analysis_tables_.carry_over(*before, *after);
  return {};
}

}  // namespace kolma::atlas
