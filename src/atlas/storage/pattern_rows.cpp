// Rows of the patterns table: the findings of the last pattern detection.
#include <algorithm>

#include "atlas/interrupt_check.hpp"
#include "atlas/storage/database_error.hpp"
#include "atlas/storage/repository.hpp"
#include "atlas/storage/row_batch.hpp"
#include "atlas/storage/text_list.hpp"
#include "core/logging.hpp"

namespace kolma::atlas::storage {

namespace {

constexpr std::string_view kTarget = "kolma_atlas::storage::repository";

constexpr InsertShape kPatternInsert{
    "INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, indicators, explanation) VALUES ",
    "(?, ?, ?, ?, ?, ?, ?)", 7, ""};

constexpr std::string_view kPatternSelect =
    "SELECT pattern_type, name, file_path, confidence, artifacts, indicators, explanation FROM patterns "
    "ORDER BY confidence DESC, name";

// Binds one row from parameter `p` on; the finding outlives the statement run.
sqlite::Done bind_pattern(sqlite::Statement& s, int p, const DetectedPattern& f) {
  constexpr auto kBorrow = sqlite::Bind::Borrow;
  sqlite::Done rc = s.bind_text(p, pattern_type_text(f.pattern_type), kBorrow);
  if (rc) rc = s.bind_text(p + 1, f.name, kBorrow);
  if (rc) rc = s.bind_text(p + 2, f.file_path, kBorrow);
  if (rc) rc = s.bind_double(p + 3, f.confidence);
  if (rc) rc = s.bind_text(p + 4, encode_text_list(f.artifacts));
  if (rc) rc = s.bind_text(p + 5, encode_text_list(f.indicators));
  if (rc) rc = s.bind_text(p + 6, f.explanation, kBorrow);
  return rc;
}

// One row of kPatternSelect. The reads follow a fixed order so that a damaged
// row always reports the same column.
sqlite::Expected<DetectedPattern> pattern_from_row(const sqlite::Statement& row) {
  DetectedPattern p;
  auto type = row.column_text(0);
  if (!type) return std::unexpected(std::move(type.error()));
  p.pattern_type = parse_pattern_type(*type);
  auto confidence = row.column_double(3);
  if (!confidence) return std::unexpected(std::move(confidence.error()));
  auto artifacts = row.column_text(4);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  auto indicators = row.column_text(5);
  if (!indicators) return std::unexpected(std::move(indicators.error()));
  auto explanation = row.column_optional_text(6);
  if (!explanation) return std::unexpected(std::move(explanation.error()));
  p.artifacts = decode_text_list(*artifacts);
  p.indicators = decode_text_list(*indicators);
  p.explanation = std::move(explanation->value_or(std::string()));
  auto name = row.column_text(1);
  if (!name) return std::unexpected(std::move(name.error()));
  p.name = std::move(*name);
  auto file_path = row.column_text(2);
  if (!file_path) return std::unexpected(std::move(file_path.error()));
  p.file_path = std::move(*file_path);
  p.confidence = std::clamp(*confidence, 0.0, 1.0);
  return p;
}

}  // namespace

Status Repository::replace_patterns(const std::vector<DetectedPattern>& patterns) const {
  // The old findings go in the same transaction as the new ones arrive, so a
  // failure anywhere leaves them in place rather than an empty table.
  auto tx = sqlite::Transaction::begin(conn_, sqlite::Transaction::Mode::Write);
  if (!tx) return fail(database_error("transaction", tx.error()));
  if (auto rc = conn_.execute("DELETE FROM patterns"); !rc) {
    return fail(database_error("clear_patterns", rc.error()));
  }
  if (auto rc = insert_rows(conn_, kPatternInsert, std::span<const DetectedPattern>(patterns), bind_pattern); !rc) {
    return fail(database_error("insert_pattern", rc.error()));
  }
  if (auto rc = tx->commit(); !rc) return fail(database_error("commit", rc.error()));
  KLOG(log::Level::Debug, kTarget, "Stored patterns", log::u64("count", patterns.size()));
  return {};
}

Result<std::vector<DetectedPattern>> Repository::get_patterns() const {
  auto stmt = prepare_read("patterns", kPatternSelect);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<DetectedPattern> out;
  InterruptCheck check{"while reading the stored patterns"};
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(database_error("read_row", row.error()));
    if (!*row) return out;
    auto pattern = pattern_from_row(*stmt);
    if (!pattern) return fail(database_error("read_row", pattern.error()));
    // A row costs the lists decoded from it.
    if (auto s = check.step(1 + pattern->artifacts.size() + pattern->indicators.size()); !s) {
      return fail(std::move(s.error()));
    }
    out.push_back(std::move(*pattern));
  }
}

}  // namespace kolma::atlas::storage
