// Bookkeeping rows: the metadata key-value store and one row per completed scan.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>

#include "atlas/storage/database_error.hpp"
#include "atlas/storage/repository.hpp"
#include "core/logging.hpp"

namespace kolma::atlas::storage {

namespace {

// Log target passed as KLOG's second argument for this file's records.
constexpr std::string_view kTarget = "kolma_atlas::storage::repository";

// Optional sign, then digits only; overflow gives nothing.
std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign is refused here, because "+-5" would otherwise reach from_chars as "-5" and
  // parse.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  // Parse with the sign attached so that INT64_MIN is still representable.
  std::string digits = (negative ? "-" : "") + std::string(text);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // For example, "+42" gives 42, while "", "+" and "12a" give nothing. The last fails because
  // from_chars stops before the end. A value past the int64_t range makes from_chars report
  // result_out_of_range, which also gives nothing.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// An absent key gives an empty optional rather than an error. A stored value that is not valid
// UTF-8 text fails through column_text's checks.
Result<std::optional<std::string>> Repository::get_metadata(std::string_view key) const {
  auto failed = [](const sqlite::Error& e) { return fail(database_error("get_metadata", e)); };
  auto stmt = conn_.prepare("SELECT value FROM metadata WHERE key = ?1");
  if (!stmt) return failed(stmt.error());
  if (auto rc = stmt->bind_text(1, key); !rc) return failed(rc.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  if (!*row) return std::optional<std::string>{};
  auto value = stmt->column_text(0);
  if (!value) return failed(value.error());
  return std::optional<std::string>(std::move(*value));
}

// If the connection limit is larger than longest, say longest is 4096, the limit drops to 4096 for
// this one read. A longer stored value then fails the step with SQLite's length error instead of
// loading. A longest above the current limit leaves the limit as it is. The old limit is restored
// on success and failure alike.
Result<std::optional<std::string>> Repository::get_metadata(std::string_view key, std::size_t longest) const {
  // SQLite weighs a value's stored length against the connection's limit
  // before it loads the value, so the limit lowered for this one read bounds
  // what it costs.
  sqlite3* db = conn_.handle();
  const int limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
  const std::size_t lowered = std::min(longest, static_cast<std::size_t>(limit));
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(lowered));
  auto value = get_metadata(key);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit);
  return value;
}

// INSERT OR REPLACE overwrites the row already holding key and refreshes updated_at. Each step
// runs only after the one before it succeeded, so the first failure is the one reported.
Status Repository::set_metadata(std::string_view key, std::string_view value) const {
  auto failed = [](const sqlite::Error& e) { return fail(database_error("set_metadata", e)); };
  auto stmt = conn_.prepare("INSERT OR REPLACE INTO metadata (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP)");
  if (!stmt) return failed(stmt.error());
  sqlite::Done rc = stmt->bind_text(1, key);
  if (rc) rc = stmt->bind_text(2, value);
  if (rc) rc = stmt->execute();
  if (!rc) return failed(rc.error());
  return {};
}

// The run with the highest id among completed runs is chosen, not the latest completed_at.
// strftime('%s') renders completed_at as Unix seconds in text. If parse_i64 rejects that text, the
// result is an empty optional, not an error.
Result<std::optional<int64_t>> Repository::last_scan() const {
  auto failed = [](const sqlite::Error& e) { return fail(database_error("last_scan", e)); };
  auto stmt = conn_.prepare(
      "SELECT strftime('%s', completed_at) FROM scan_runs WHERE completed_at IS NOT NULL ORDER BY id DESC LIMIT 1");
  if (!stmt) return failed(stmt.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  if (!*row) return std::optional<int64_t>{};
  auto text = stmt->column_text(0);
  if (!text) return failed(text.error());
  return parse_i64(*text);
}

Result<int64_t> Repository::record_scan_run(uint64_t artifacts_found, uint64_t files_scanned, uint64_t files_failed,
                                            uint64_t duration_ms, const std::optional<std::string>& git_commit,
                                            const std::optional<std::string>& git_branch) const {
  auto failed = [](const sqlite::Error& e) { return fail(database_error("record_scan_run", e)); };
  auto stmt = conn_.prepare(
      "INSERT INTO scan_runs (started_at, completed_at, status, artifacts_found, files_scanned, files_failed, "
      "duration_ms, git_commit, git_branch) VALUES (datetime('now', '-' || ?1 || ' seconds'), CURRENT_TIMESTAMP, "
      "'completed', ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return failed(stmt.error());
  // started_at is back-dated from now by whole seconds of duration_ms. For example, 2500 ms binds
  // 2, so started_at lands two seconds before completed_at and the remaining 500 ms are dropped.
  sqlite::Done rc = stmt->bind_int64(1, static_cast<int64_t>(duration_ms / 1000));
  if (rc) rc = stmt->bind_int64(2, static_cast<int64_t>(artifacts_found));
  if (rc) rc = stmt->bind_int64(3, static_cast<int64_t>(files_scanned));
  if (rc) rc = stmt->bind_int64(4, static_cast<int64_t>(files_failed));
  if (rc) rc = stmt->bind_int64(5, static_cast<int64_t>(duration_ms));
  if (rc) rc = stmt->bind_optional_text(6, git_commit);
  if (rc) rc = stmt->bind_optional_text(7, git_branch);
  if (rc) rc = stmt->execute();
  if (!rc) return failed(rc.error());
  // The id is read from the connection right after this insert, so no other insert on this
  // connection may run in between.
  const int64_t id = conn_.last_insert_rowid();
  KLOG(log::Level::Debug, kTarget, "Recorded scan run", log::i64("scan_id", id));
  return id;
}

}  // namespace kolma::atlas::storage
