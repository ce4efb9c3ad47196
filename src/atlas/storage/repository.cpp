#include "atlas/storage/repository.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "atlas/storage/migrations.hpp"
#include "atlas/storage/row_batch.hpp"
#include "atlas/storage/schema.hpp"
#include "core/logging.hpp"

namespace kolma::atlas::storage {

namespace {
constexpr std::string_view kTarget = "kolma_atlas::storage::repository";
using log::Level;
}  // namespace

std::string safe_db_filename(std::string_view configured) {
  const bool plain = !configured.empty() && configured != "." && configured != ".." &&
                     configured.find('/') == std::string_view::npos &&
                     configured.find('\0') == std::string_view::npos;
  if (plain) return std::string(configured);
  KLOG(Level::Warn, kTarget, "Ignoring atlas.db_filename that is not a plain file name",
       log::str("db_filename", configured), log::str("using", kDefaultDbFilename));
  return std::string(kDefaultDbFilename);
}

Result<Repository> Repository::open(const std::filesystem::path& db_path) {
  const std::string shown = path_to_display(db_path);

  if (db_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec) {
      return fail(AtlasError::database(
          "create_dir", "Failed to create .kolma directory: " + IoError::from_error_code(ec).to_string()));
    }
  }

  auto opened = sqlite::Connection::open(db_path);
  if (!opened) return fail(AtlasError::database("open", opened.error().message));
  Repository repo(std::move(*opened));

  // The index holds the project's code and layout; keep it private to the owner.
  int rc;
  do {
    rc = ::chmod(db_path.c_str(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    KLOG(Level::Debug, kTarget, "Set secure permissions (600) on database file", log::display("path", shown));
  } else {
    KLOG(Level::Warn, kTarget, "Failed to set secure permissions on database file", log::display("path", shown),
         log::display("error", IoError::from_errno(errno).to_string()));
  }

  if (auto done = repo.conn_.execute("PRAGMA foreign_keys = ON"); !done) {
    return fail(AtlasError::database("pragma", done.error().message));
  }
  if (auto done = repo.conn_.execute_batch(base_schema_sql()); !done) {
    return fail(AtlasError::database("schema", done.error().message));
  }
  if (auto done = run_migrations(repo.conn_); !done) return fail(std::move(done.error()));

  KLOG(Level::Info, kTarget, "Database initialized", log::display("path", shown));
  return repo;
}

Status Repository::delete_rows_for_files(const std::vector<std::string>& file_paths) const {
  if (file_paths.empty()) return {};
  auto failed = [](const sqlite::Error& e) { return fail(AtlasError::database("delete_rows", e.message)); };
  auto tx = sqlite::Transaction::begin(conn_);
  if (!tx) return fail(AtlasError::database("transaction", tx.error().message));

  // The paths go into a private temporary table so that each table is
  // cleared by one statement: a single pass, with or without an index on its
  // path column (a bulk load drops those).
  constexpr std::string_view kSteps[] = {
      "CREATE TEMP TABLE IF NOT EXISTS kolma_doomed_files (path TEXT)",
      "DELETE FROM temp.kolma_doomed_files",
  };
  for (std::string_view sql : kSteps) {
    if (auto rc = conn_.execute(sql); !rc) return failed(rc.error());
  }
  constexpr InsertShape kPath{"INSERT INTO temp.kolma_doomed_files (path) VALUES ", "(?)", 1, ""};
  auto listed = insert_rows(conn_, kPath, std::span<const std::string>(file_paths),
                            [](sqlite::Statement& s, int p, const std::string& path) {
                              return s.bind_text(p, path, sqlite::Bind::Borrow);
                            });
  if (!listed) return failed(listed.error());

  constexpr std::string_view kDeletes[] = {
      "DELETE FROM artifacts WHERE file_path IN (SELECT path FROM temp.kolma_doomed_files)",
      "DELETE FROM imports WHERE source_file IN (SELECT path FROM temp.kolma_doomed_files)",
      "DELETE FROM calls WHERE caller_file IN (SELECT path FROM temp.kolma_doomed_files)",
      "DELETE FROM temp.kolma_doomed_files",
  };
  for (std::string_view sql : kDeletes) {
    if (auto rc = conn_.execute(sql); !rc) return failed(rc.error());
  }
  if (auto rc = tx->commit(); !rc) return fail(AtlasError::database("commit", rc.error().message));
  return {};
}

Status Repository::delete_rows_not_in(const std::unordered_set<std::string>& kept) const {
  auto stmt = conn_.prepare(
      "SELECT file_path FROM artifacts UNION SELECT source_file FROM imports UNION SELECT caller_file FROM calls");
  if (!stmt) return fail(AtlasError::database("delete_rows", stmt.error().message));
  std::vector<std::string> gone;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(AtlasError::database("delete_rows", row.error().message));
    if (!*row) break;
    // Paths this system never writes (NULL, numbers, invalid UTF-8) are left alone.
    auto path = stmt->column_text(0);
    if (!path) continue;
    if (!kept.contains(*path)) gone.push_back(std::move(*path));
  }
  return delete_rows_for_files(gone);
}

}  // namespace kolma::atlas::storage
