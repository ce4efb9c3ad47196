// A thin RAII layer over the SQLite C API: one connection, prepared statements
// with typed binds and typed column reads, and a transaction guard. Errors are
// values carrying SQLite's own description; callers attach the operation name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace kolma::atlas::sqlite {

class LockWaitBudget;

struct Error {
  int code = 0;  // extended result code; 0 for failures detected by this layer
  std::string message;
};

// The refusal of a database reached through a symbolic link.
Error link_refused();

template <class T>
using Expected = std::expected<T, Error>;
using Done = std::expected<void, Error>;

class Statement;

class Connection {
 public:
  // Opens read-write, creating the file when missing. A symbolic link anywhere
  // in the path is refused, and the connection runs in defensive mode with an
  // untrusted schema, triggers and views off, so a database file planted in a
  // repository can neither redirect the open nor run SQL of its own. A
  // pending Ctrl-C of the host interrupts a running statement. A lock held
  // by another connection is waited for as lock_wait.hpp describes. The
  // database and the files SQLite keeps beside it must be regular files
  // (regular_files_only.hpp), and are reached through the directory the
  // database was opened in (pinned_directory_vfs.hpp).
  static Expected<Connection> open(const std::filesystem::path& path);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Starts a new call of the engine: its lock waits may take the whole
  // limit again (lock_wait.hpp).
  void restart_lock_wait() const;
  // Whether the file this connection opened is no longer at its path:
  // deleted, or replaced by another file.
  bool file_moved() const;

  // Runs a script of one or more statements; statements before a failing one stay applied.
  Done execute_batch(std::string_view sql) const;
  // Prepares exactly one statement (trailing text after it is an error).
  Expected<Statement> prepare(std::string_view sql) const;
  // Prepares, runs to completion and discards any rows.
  Done execute(std::string_view sql) const;

  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // Whether the transaction under way has written: what it wrote may still
  // be rolled back, which no change counter reports.
  bool has_written() const;
  // Most parameters one statement may carry on this connection.
  int parameter_limit() const;
  // Lowers the longest string, blob or row this connection builds or reads,
  // in bytes (never above SQLite's own maximum); a longer one fails its
  // statement with "string or blob too big".
  void limit_value_length(std::size_t bytes) const;
  std::size_t value_length_limit() const;
  // While set, every commit of this connection (COMMIT, or the release of an
  // outermost savepoint) fails and rolls the transaction back instead, for
  // spans in which the database must not reach disk as it stands.
  void refuse_commits(bool refuse) const;

 private:
  explicit Connection(sqlite3* db);
  Error last_error() const;
  sqlite3* db_ = nullptr;
  // Apart from the connection so that its address, which SQLite's busy
  // handler keeps, stays put when the connection moves.
  std::unique_ptr<LockWaitBudget> lock_wait_;
};

enum class ColumnType { Integer, Real, Text, Blob, Null };

// Copy suits any text. Borrow skips the copy; the caller then keeps the text
// alive and unchanged until the statement is reset, rebound or destroyed.
enum class Bind { Copy, Borrow };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Positional parameters are 1-based, as ?1..?N in the SQL text.
  Done bind_text(int index, std::string_view value, Bind how = Bind::Copy);
  Done bind_int64(int index, int64_t value);
  Done bind_double(int index, double value);
  Done bind_null(int index);
  Done bind_optional_text(int index, const std::optional<std::string>& value, Bind how = Bind::Copy);

  // Advances to the next row: true when a row is available, false when done.
  Expected<bool> step();
  // Steps to completion, ignoring rows.
  Done execute();
  // Makes the statement ready to run again and drops every binding, so no
  // borrowed text is referenced past this call.
  void reset();

  ColumnType column_type(int index) const;
  std::string column_name(int index) const;
  // Typed reads: a NULL or a value of another storage class is an error, and
  // text must be valid UTF-8.
  Expected<std::string> column_text(int index) const;
  Expected<std::optional<std::string>> column_optional_text(int index) const;
  Expected<int64_t> column_int64(int index) const;
  // An integer read into a narrower or unsigned field: a value the field
  // cannot hold is an error, never a wrapped number.
  template <class Int>
  Expected<Int> column_integer(int index) const {
    auto value = column_int64(index);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!std::in_range<Int>(*value)) return std::unexpected(range_error(index, *value));
    return static_cast<Int>(*value);
  }
  Expected<double> column_double(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error last_error() const;
  Error type_error(int index, std::string_view wanted) const;
  Error range_error(int index, int64_t value) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Holds a transaction open until commit; rolls back when dropped uncommitted.
// Inside an enclosing transaction it becomes a savepoint, so a batch is still
// all-or-nothing without ending the caller's transaction.
class Transaction {
 public:
  // What the transaction will do. There is no default: each mode is wrong
  // for the other kind of work.
  // - Write takes the write lock at BEGIN (IMMEDIATE), where a lock held by
  //   another connection is waited for like any other, and checks made inside
  //   the transaction still hold when its writes run. Were the lock taken by
  //   the first write after a read, SQLite would refuse it at once ("database
  //   is locked") whenever another connection writes, without waiting, since
  //   waiting there could deadlock with that writer.
  // - Read takes nothing before its first read (DEFERRED): readers keep no
  //   writer waiting for a lock of their own, and a read-only file still works.
  enum class Mode { Read, Write };
  // A Write nested in a transaction that has read but not yet written would
  // be that refused late lock; it fails here every time instead of only
  // when another connection happens to write.
  static Expected<Transaction> begin(const Connection& conn, Mode mode);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Done commit();
  void rollback();

 private:
  Transaction(const Connection* conn, bool nested) : conn_(conn), nested_(nested) {}
  const Connection* conn_ = nullptr;
  bool nested_ = false;
};

}  // namespace kolma::atlas::sqlite
