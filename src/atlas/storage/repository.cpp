#include "atlas/storage/repository.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "atlas/storage/database_error.hpp"
#include "atlas/storage/migrations.hpp"
#include "atlas/storage/own_table.hpp"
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

Result<Repository> Repository::open(const std::filesystem::path& db_path, std::size_t longest_value) {
  const std::string shown = path_to_display(db_path);

  if (db_path.has_parent_path()) {
    // A link in the directory's place leads nowhere the index may be, even
    // dangling, where making the directory would only find the name taken.
    struct stat st {};
    if (::lstat(db_path.parent_path().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail(database_error("open", sqlite::link_refused()));
    }
    std::error_code ec;
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec) {
      return fail(AtlasError::database(
          "create_dir", "Failed to create .kolma directory: " + IoError::from_error_code(ec).to_string()));
    }
  }

  auto opened = sqlite::Connection::open(db_path);
  if (!opened) return fail(database_error("open", opened.error()));
  Repository repo(std::move(*opened));
  repo.conn_.limit_value_length(longest_value);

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
    return fail(database_error("pragma", done.error()));
  }
  // An index already at the current schema is opened without a write, so
  // that a reader elsewhere or a read-only checkout does not stop the open.
  auto current = schema_is_current(repo.conn_);
  if (!current) return fail(std::move(current.error()));
  if (!*current) {
    // One writer's transaction for the whole script: it waits for another
    // process creating the same index, and leaves either all of it or none.
    auto tx = sqlite::Transaction::begin(repo.conn_, sqlite::Transaction::Mode::Write);
    if (!tx) return fail(database_error("schema", tx.error()));
    if (auto done = repo.conn_.execute_batch(base_schema_sql()); !done) {
      return fail(database_error("schema", done.error()));
    }
    if (auto done = tx->commit(); !done) return fail(database_error("schema", done.error()));
    if (auto done = run_migrations(repo.conn_); !done) return fail(std::move(done.error()));
  }

  KLOG(Level::Info, kTarget, "Database initialized", log::display("path", shown));
  return repo;
}

Result<sqlite::Statement> Repository::prepare_read(std::string_view table, std::string_view sql) const {
  if (auto own = check_own_table(conn_, table); !own) return fail(database_error("prepare", own.error()));
  auto stmt = conn_.prepare(sql);
  if (!stmt) return fail(database_error("prepare", stmt.error()));
  return std::move(*stmt);
}

namespace {

// Lists `paths` in the private temporary table `table` (one column, `path`),
// so that each table is then cleared by one statement: a single pass, with
// or without an index on its path column (a bulk load drops those).
template <class Text>
sqlite::Done list_paths(const sqlite::Connection& conn, std::string_view table, std::span<const Text> paths) {
  const std::string name = "temp." + std::string(table);
  const std::string steps[] = {
      "CREATE TEMP TABLE IF NOT EXISTS " + std::string(table) + " (path TEXT PRIMARY KEY)",
      "DELETE FROM " + name,
  };
  for (const std::string& sql : steps) {
    if (auto rc = conn.execute(sql); !rc) return rc;
  }
  const std::string head = "INSERT OR IGNORE INTO " + name + " (path) VALUES ";
  const InsertShape shape{head, "(?)", 1, ""};
  return insert_rows(conn, shape, paths, [](sqlite::Statement& s, int p, const Text& path) {
    return s.bind_text(p, path, sqlite::Bind::Borrow);
  });
}

// Runs each statement in order, stopping at the first failure.
Status run_deletes(const sqlite::Connection& conn, std::span<const std::string> deletes) {
  for (const std::string& sql : deletes) {
    if (auto rc = conn.execute(sql); !rc) return fail(database_error("delete_rows", rc.error()));
  }
  return {};
}

}  // namespace

Status Repository::delete_rows_for_files(const std::vector<std::string>& file_paths) const {
  if (file_paths.empty()) return {};
  auto tx = sqlite::Transaction::begin(conn_, sqlite::Transaction::Mode::Write);
  if (!tx) return fail(database_error("transaction", tx.error()));
  constexpr std::string_view kDoomed = "kolma_doomed_files";
  if (auto rc = list_paths(conn_, kDoomed, std::span<const std::string>(file_paths)); !rc) {
    return fail(database_error("delete_rows", rc.error()));
  }
  const std::string deletes[] = {
      "DELETE FROM artifacts WHERE file_path IN (SELECT path FROM temp.kolma_doomed_files)",
      "DELETE FROM imports WHERE source_file IN (SELECT path FROM temp.kolma_doomed_files)",
      "DELETE FROM calls WHERE caller_file IN (SELECT path FROM temp.kolma_doomed_files)",
      "DELETE FROM temp.kolma_doomed_files",
  };
  if (auto rc = run_deletes(conn_, deletes); !rc) return rc;
  if (auto rc = tx->commit(); !rc) return fail(database_error("commit", rc.error()));
  return {};
}

Result<bool> Repository::has_rows_for_file(std::string_view file_path) const {
  auto failed = [](const sqlite::Error& e) { return fail(database_error("has_rows_for_file", e)); };
  auto stmt = conn_.prepare(
      "SELECT EXISTS (SELECT 1 FROM artifacts WHERE file_path = ?1) OR "
      "EXISTS (SELECT 1 FROM imports WHERE source_file = ?1) OR EXISTS (SELECT 1 FROM calls WHERE caller_file = ?1)");
  if (!stmt) return failed(stmt.error());
  if (auto rc = stmt->bind_text(1, file_path); !rc) return failed(rc.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  if (!*row) return false;
  auto value = stmt->column_int64(0);
  if (!value) return failed(value.error());
  return *value != 0;
}

Status Repository::delete_rows_not_in(const std::unordered_set<std::string>& kept) const {
  auto tx = sqlite::Transaction::begin(conn_, sqlite::Transaction::Mode::Write);
  if (!tx) return fail(database_error("transaction", tx.error()));
  const std::vector<std::string_view> listed(kept.begin(), kept.end());
  if (auto rc = list_paths(conn_, "kolma_kept_files", std::span<const std::string_view>(listed)); !rc) {
    return fail(database_error("delete_rows", rc.error()));
  }
  // A row stays only when its path is text equal to a kept path: a planted
  // row whose path is a blob, a number or NULL belongs to no file of the scan
  // and must not outlive it. The kept path is on the left so that its binary
  // collation decides, whatever collation the table declares.
  auto not_kept = [](std::string_view table, std::string_view column) {
    const std::string c = std::string(table) + "." + std::string(column);
    return "DELETE FROM " + std::string(table) +
           " WHERE NOT EXISTS (SELECT 1 FROM temp.kolma_kept_files k WHERE k.path = " + c + " AND typeof(" + c +
           ") = 'text')";
  };
  const std::string deletes[] = {
      not_kept("artifacts", "file_path"),
      not_kept("imports", "source_file"),
      not_kept("calls", "caller_file"),
      "DELETE FROM temp.kolma_kept_files",
  };
  if (auto rc = run_deletes(conn_, deletes); !rc) return rc;
  if (auto rc = tx->commit(); !rc) return fail(database_error("commit", rc.error()));
  return {};
}

}  // namespace kolma::atlas::storage
