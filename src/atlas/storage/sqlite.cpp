/*
 * Wraps the SQLite C API in a hardened Connection, move-only Statements and a Transaction guard.
 * Connection::open checks the path, opens through the pinned-directory VFS, and then turns on
 * defensive settings and a signal-checking progress handler before handing the connection out.
 * prepare produces Statements that keep the connection's raw handle to describe their errors.
 * Transaction likewise keeps a pointer to its Connection. The connection must therefore outlive
 * both. error_of and with_cause turn any failing result code into an Error carrying SQLite's
 * extended code and message.
 */
#include "atlas/storage/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "atlas/storage/lock_wait.hpp"
#include "atlas/storage/pinned_directory_vfs.hpp"
#include "atlas/storage/regular_files_only.hpp"
#include "core/host_interrupt.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas::sqlite {

namespace {

// Virtual machine steps between two looks at the host's pending signals.
constexpr int kProgressSteps = 10000;

// Storage-class name used only in type_error's messages; anything unrecognized reads as "null".
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// "unable to open database file" points at the path, when the process only
// ran out of descriptors for the journal or a temporary file: such an error
// names the limit, as the walk's does.
Error with_cause(sqlite3* db, Error error) {
  // The mask keeps the primary code, so every extended CANTOPEN variant matches.
  // sqlite3_system_errno is the OS error of the last failed file call.
  if (const int system = sqlite3_system_errno(db);
      (error.code & 0xff) == SQLITE_CANTOPEN && core::out_of_descriptors(system)) {
    error.message += ": " + core::out_of_descriptors_text(system);
  }
  return error;
}

Error error_of(sqlite3* db, int rc) {
  // Without a handle there is no connection message, only the generic text for rc.
  if (db == nullptr) return Error{rc, sqlite3_errstr(rc)};
  return with_cause(db, Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
}

}  // namespace

Error link_refused() { return Error{SQLITE_CANTOPEN_SYMLINK, "refusing to open a database through a symbolic link"}; }

// ---- Connection -----------------------------------------------------------

Expected<Connection> Connection::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // The C API reads up to the first NUL, which would silently open another file.
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(Error{SQLITE_CANTOPEN, "path contains a NUL byte"});
  }
  if (auto irregular = irregular_database_file(path)) return std::unexpected(Error{SQLITE_CANTOPEN, *irregular});
  // NOMUTEX drops SQLite's per-connection mutex, so one Connection must not be used from two
  // threads at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW;
  const char* vfs = pinned_directory_vfs();
  if (vfs == nullptr) {
    return std::unexpected(Error{SQLITE_CANTOPEN, "SQLite's unix file layer, which the index's is built on, is missing"});
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, vfs);
  Connection conn(raw);  // closes the handle on every early return below
  if (rc != SQLITE_OK) {
    // raw can be null when SQLite could not allocate a handle at all.
    Error err = raw ? error_of(raw, rc) : Error{rc, sqlite3_errstr(rc)};
    // A symbolic link refused by SQLITE_OPEN_NOFOLLOW is reported with the same code and wording
    // link_refused gives everywhere.
    if (err.code == SQLITE_CANTOPEN_SYMLINK) err = link_refused();
    return std::unexpected(std::move(err));
  }
  // Extended codes are needed so that Error::code holds the detailed code, which the CANTOPEN mask
  // and the SYMLINK comparison read.
  sqlite3_extended_result_codes(raw, 1);
  // The budget's address goes to SQLite's busy handler, which is why it lives behind a unique_ptr.
  wait_for_locks(raw, conn.lock_wait_.get());
  int applied = 0;
  // Each setting's resulting value is read back into applied. An open whose settings did not take
  // fails, and conn then closes the handle.
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, &applied) != SQLITE_OK || applied != 1 ||
      sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &applied) != SQLITE_OK || applied != 0) {
    return std::unexpected(Error{SQLITE_ERROR, "could not enable defensive mode"});
  }
  // The index schema has neither triggers nor views; any the file carries
  // were written by someone else and would run their SQL on our statements.
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &applied) != SQLITE_OK || applied != 0 ||
      sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &applied) != SQLITE_OK || applied != 0) {
    return std::unexpected(Error{SQLITE_ERROR, "could not disable triggers and views"});
  }
  // A long statement still answers Ctrl-C: the host's pending signal ends it
  // (SQLITE_INTERRUPT), and so does an interrupt met earlier in the call.
  sqlite3_progress_handler(
      raw, kProgressSteps,
      [](void*) -> int { return core::host_interrupt::check_signals() || core::host_interrupt::pending() ? 1 : 0; },
      nullptr);
  // Returning conn moves the handle out, so its destructor does not close it.
  return conn;
}

Connection::Connection(sqlite3* db) : db_(db), lock_wait_(std::make_unique<LockWaitBudget>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), lock_wait_(std::move(other.lock_wait_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle this object held is closed before taking the other's. The moved-from object is
    // left with a null handle and no budget.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    lock_wait_ = std::move(other.lock_wait_);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Error Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

void Connection::restart_lock_wait() const {
  // A moved-from Connection has no budget, so this does nothing there.
  if (lock_wait_) lock_wait_->restart();
}

bool Connection::file_moved() const {
  int moved = 0;
  // When the query itself fails, the file is reported as not moved.
  if (db_ == nullptr || sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

Done Connection::execute_batch(std::string_view sql) const {
  // sqlite3_exec needs a terminated string; the copy also keeps NULs from cutting the script short unseen.
  std::string script(sql);
  if (script.find('\0') != std::string::npos) return std::unexpected(Error{SQLITE_MISUSE, "SQL contains a NUL byte"});
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is copied into the std::string before sqlite3_free releases SQLite's buffer;
    // freeing first would copy freed memory.
    Error err = with_cause(db_, Error{sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc)});
    sqlite3_free(message);
    return std::unexpected(std::move(err));
  }
  return {};
}

Expected<Statement> Connection::prepare(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The explicit byte count lets sql be an unterminated view.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  // The Statement is built before the checks below so that an early return on trailing text still
  // finalizes it.
  Statement result(stmt, db_);
  // SQLite gives a null statement for input holding only whitespace or comments.
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "empty SQL statement"});
  // Text after the first statement would be silently ignored; treat it as a mistake.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    // Only whitespace and semicolons may follow. "SELECT 1; " passes, while "SELECT 1; SELECT 2"
    // and a trailing comment are refused.
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return std::unexpected(Error{SQLITE_MISUSE, "multiple statements given where one was expected"});
    }
  }
  return result;
}

Done Connection::execute(std::string_view sql) const {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->execute();
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// A zero from sqlite3_get_autocommit means a BEGIN or savepoint is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::has_written() const { return sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE; }

int Connection::parameter_limit() const { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

void Connection::limit_value_length(std::size_t bytes) const {
  const std::size_t current = value_length_limit();
  // Taking the minimum means this can only lower the limit, never raise it. The result fits in int
  // because it is no larger than the current limit.
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min(bytes, current)));
}

std::size_t Connection::value_length_limit() const {
  return static_cast<std::size_t>(sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, -1));
}

void Connection::refuse_commits(bool refuse) const {
  // A non-zero return from the hook turns the commit into a rollback.
  int (*refuse_all)(void*) = [](void*) { return 1; };
  sqlite3_commit_hook(db_, refuse ? refuse_all : nullptr, nullptr);
}

// ---- Statement ------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement this object held is finalized before taking the other's.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Error Statement::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

Error Statement::type_error(int index, std::string_view wanted) const {
  // For example: "column 2 (name): expected text, found null".
  return Error{SQLITE_MISMATCH, "column " + std::to_string(index) + " (" + column_name(index) + "): expected " +
                                    std::string(wanted) + ", found " +
                                    type_name(sqlite3_column_type(stmt_, index))};
}

Error Statement::range_error(int index, int64_t value) const {
  return Error{SQLITE_RANGE, "column " + std::to_string(index) + " (" + column_name(index) +
                                 "): integer out of range: " + std::to_string(value)};
}

namespace {
Done check_bind(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(db, rc));
}
}  // namespace

Done Statement::bind_text(int index, std::string_view value, Bind how) {
  // Borrow passes SQLITE_STATIC, so SQLite keeps the caller's pointer. Copy passes
  // SQLITE_TRANSIENT, so SQLite copies the bytes before returning.
  return check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(),
                                             how == Bind::Borrow ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8));
}

Done Statement::bind_int64(int index, int64_t value) { return check_bind(db_, sqlite3_bind_int64(stmt_, index, value)); }

Done Statement::bind_double(int index, double value) { return check_bind(db_, sqlite3_bind_double(stmt_, index, value)); }

Done Statement::bind_null(int index) { return check_bind(db_, sqlite3_bind_null(stmt_, index)); }

Done Statement::bind_optional_text(int index, const std::optional<std::string>& value, Bind how) {
  // An empty optional binds NULL.
  return value ? bind_text(index, *value, how) : bind_null(index);
}

Expected<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code fails the step. This includes BUSY after the lock wait and INTERRUPT from the
  // progress handler.
  return std::unexpected(last_error());
}

Done Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    // Rows are stepped past and never read.
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Bindings are cleared after the reset, leaving every parameter NULL until rebound.
  sqlite3_clear_bindings(stmt_);
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "?";
}

Expected<std::string> Statement::column_text(int index) const {
  // The index is checked before SQLite is asked about the column, so a bad index yields an Error.
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return std::unexpected(Error{SQLITE_RANGE, "column index " + std::to_string(index) + " out of range"});
  }
  // Only the TEXT storage class is accepted; an integer or NULL is not converted.
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::unexpected(type_error(index, "text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // A null pointer with size 0 is read as the empty string.
  std::string text(data ? data : "", static_cast<std::size_t>(size));
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(Error{SQLITE_MISMATCH, "column " + std::to_string(index) + " (" + column_name(index) +
                                                      "): text is not valid UTF-8"});
  }
  return text;
}

Expected<std::optional<std::string>> Statement::column_optional_text(int index) const {
  // NULL is recognized only for a valid index. A bad index falls through to column_text's range
  // error.
  if (index >= 0 && index < sqlite3_column_count(stmt_) && sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::optional<std::string>{};
  }
  auto text = column_text(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Expected<int64_t> Statement::column_int64(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return std::unexpected(Error{SQLITE_RANGE, "column index " + std::to_string(index) + " out of range"});
  }
  // A REAL such as 3.0 is a mismatch here, not converted.
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::unexpected(type_error(index, "integer"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Expected<double> Statement::column_double(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return std::unexpected(Error{SQLITE_RANGE, "column index " + std::to_string(index) + " out of range"});
  }
  const int type = sqlite3_column_type(stmt_, index);
  // An integer widens to a real without loss of meaning; anything else is a mismatch.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(type_error(index, "real"));
  return sqlite3_column_double(stmt_, index);
}

// ---- Transaction ----------------------------------------------------------

namespace {
// Every nested level uses this one name. ROLLBACK TO and RELEASE act on the most recent savepoint
// with that name, so the innermost open guard is the one affected.
constexpr std::string_view kSavepoint = "kolma_batch";
}

Expected<Transaction> Transaction::begin(const Connection& conn, Mode mode) {
  const bool nested = conn.in_transaction();
  // A read-only database never gets past reading, even under BEGIN
  // IMMEDIATE: its write is left to fail with SQLite's own error, which
  // tells the caller the index cannot be written.
  if (nested && mode == Mode::Write && sqlite3_txn_state(conn.handle(), "main") == SQLITE_TXN_READ &&
      sqlite3_db_readonly(conn.handle(), "main") != 1) {
    return std::unexpected(Error{SQLITE_MISUSE, "a write cannot begin inside a transaction that has only read"});
  }
  // When a transaction is already open, a savepoint nests inside it. Otherwise the mode chooses
  // IMMEDIATE or DEFERRED.
  auto rc = nested                ? conn.execute("SAVEPOINT " + std::string(kSavepoint))
            : mode == Mode::Write ? conn.execute("BEGIN IMMEDIATE")
                                  : conn.execute("BEGIN DEFERRED");
  if (!rc) return std::unexpected(std::move(rc.error()));
  return Transaction(&conn, nested);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), nested_(other.nested_) {}

// After a commit, conn_ is null and this rollback returns at once.
Transaction::~Transaction() { rollback(); }

Done Transaction::commit() {
  if (conn_ == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "transaction already ended"});
  // Releasing a nested savepoint folds its changes into the enclosing transaction, which can still
  // roll them back.
  auto rc = nested_ ? conn_->execute("RELEASE " + std::string(kSavepoint)) : conn_->execute("COMMIT");
  if (!rc) {
    // A failed commit is rolled back here, and the COMMIT or RELEASE error is returned. Either way
    // conn_ ends null, so a second commit reports "transaction already ended".
    rollback();
    return rc;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // SQLite may already have rolled back on its own (e.g. after SQLITE_FULL);
  // a failing ROLLBACK then has nothing left to undo.
  if (nested_) {
    (void)conn_->execute("ROLLBACK TO " + std::string(kSavepoint));
    (void)conn_->execute("RELEASE " + std::string(kSavepoint));
  } else if (conn_->in_transaction()) {
    (void)conn_->execute("ROLLBACK");
  }
  conn_ = nullptr;
}

}  // namespace kolma::atlas::sqlite
