#include "atlas/index_snapshot.hpp"

#include <algorithm>

namespace kolma::atlas {

namespace {

Result<CalleeLists> load_callee_lists(const storage::Repository& repo) {
  auto stmt = repo.connection().prepare(
      "SELECT caller_qualified_name, callee_qualified_name FROM calls ORDER BY caller_qualified_name, line_number");
  if (!stmt) return fail(AtlasError::database("prepare", stmt.error().message));
  CalleeLists lists;
  std::vector<std::string>* current = nullptr;
  std::string current_caller;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(AtlasError::database("read_row", row.error().message));
    if (!*row) break;
    auto caller = stmt->column_text(0);
    if (!caller) return fail(AtlasError::database("read_row", caller.error().message));
    auto callee = stmt->column_text(1);
    if (!callee) return fail(AtlasError::database("read_row", callee.error().message));
    // Rows come grouped by caller, so one lookup per caller suffices.
    if (current == nullptr || *caller != current_caller) {
      current_caller = *caller;
      current = &lists[std::move(*caller)];
    }
    // A caller calls few distinct names; a linear check keeps the first-call order.
    if (std::find(current->begin(), current->end(), *callee) == current->end()) current->push_back(std::move(*callee));
  }
  return lists;
}

Result<std::shared_ptr<const IndexTables>> load_tables(const storage::Repository& repo) {
  auto artifacts = repo.get_all_artifacts();
  if (!artifacts) return fail(std::move(artifacts.error()));
  auto callees = load_callee_lists(repo);
  if (!callees) return fail(std::move(callees.error()));
  return std::make_shared<const IndexTables>(std::move(*artifacts), std::move(*callees));
}

}  // namespace

std::span<const std::string> IndexTables::callees_of(std::string_view caller) const {
  const auto it = callees_.find(caller);
  if (it == callees_.end()) return {};
  return it->second;
}

Result<std::shared_ptr<const IndexTables>> IndexSnapshot::current(const storage::Repository& repo) {
  const sqlite::Connection& conn = repo.connection();
  // Inside an open transaction the tables could take in writes that are then
  // rolled back, which the stamp does not report: read them, keep nothing.
  if (conn.in_transaction()) return load_tables(repo);

  // One read transaction: the stamp and both tables see the same state,
  // even while another connection commits.
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return fail(AtlasError::database("transaction", tx.error().message));
  auto stamp = repo.change_stamp();
  if (!stamp) return fail(std::move(stamp.error()));
  if (!tables_ || *stamp != stamp_) {
    tables_.reset();
    auto loaded = load_tables(repo);
    if (!loaded) return fail(std::move(loaded.error()));
    tables_ = std::move(*loaded);
    stamp_ = *stamp;
  }
  // Nothing was written; a failed end of a read changes no result.
  (void)tx->commit();
  return tables_;
}

}  // namespace kolma::atlas
