// Import and call edge rows: batch stores and the whole-table loaders.
#include "atlas/storage/database_error.hpp"
#include "atlas/storage/repository.hpp"
#include "atlas/storage/row_batch.hpp"
#include "core/logging.hpp"

namespace kolma::atlas::storage {

namespace {

// Log target for the debug lines after each stored batch.
constexpr std::string_view kTarget = "kolma_atlas::storage::repository";

// Stores a whole batch in one transaction; on any failure the transaction is
// rolled back, so none of the batch stays.
template <class Record, class BindRow>
Status insert_batch(const sqlite::Connection& conn, const std::vector<Record>& records, const InsertShape& shape,
                    std::string_view operation, BindRow bind_row) {
  // Errors are labeled by stage: "transaction" for the begin, the operation name for the inserts,
  // and "commit" for the end.
  auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Write);
  if (!tx) return fail(database_error("transaction", tx.error()));
  if (auto rc = insert_rows(conn, shape, std::span<const Record>(records), bind_row); !rc) {
    return fail(database_error(std::string(operation), rc.error()));
  }
  if (auto rc = tx->commit(); !rc) return fail(database_error("commit", rc.error()));
  return {};
}

// OR REPLACE means a row that breaks a uniqueness constraint of imports takes the place of the
// stored one instead of failing the batch. Seven parameters per row, no tail.
constexpr InsertShape kImportInsert{
    "INSERT OR REPLACE INTO imports (source_file, target_file, import_name, import_type, line_number, alias, "
    "is_wildcard) VALUES ",
    "(?, ?, ?, ?, ?, ?, ?)", 7, ""};

// Same replacement rule for calls, five parameters per row.
constexpr InsertShape kCallInsert{
    "INSERT OR REPLACE INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, "
    "call_type) VALUES ",
    "(?, ?, ?, ?, ?)", 5, ""};

// Runs a loader query, turning each row into a record through `read`.
template <class Read>
Status load_rows(Result<sqlite::Statement> stmt, Read read) {
  if (!stmt) return fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(database_error("read_row", row.error()));
    if (!*row) return {};
    if (auto rc = read(*stmt); !rc) return fail(database_error("read_row", rc.error()));
  }
}

// Columns follow the select in get_all_imports: 0 source, 1 target, 2 name, 3 type, 4 line, 5
// alias, 6 wildcard flag.
sqlite::Expected<ImportRecord> import_from_row(const sqlite::Statement& row) {
  ImportRecord r;
  const std::pair<int, std::string*> texts[] = {{0, &r.source_file}, {1, &r.target_file}, {2, &r.import_name}};
  for (const auto& [index, field] : texts) {
    auto text = row.column_text(index);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  auto type = row.column_text(3);
  if (!type) return std::unexpected(std::move(type.error()));
  r.import_type = import_type_from_text(*type);
  auto line = row.column_integer<uint32_t>(4);
  if (!line) return std::unexpected(std::move(line.error()));
  r.line_number = *line;
  auto alias = row.column_optional_text(5);
  if (!alias) return std::unexpected(std::move(alias.error()));
  r.alias = std::move(*alias);
  auto wildcard = row.column_integer<int32_t>(6);
  if (!wildcard) return std::unexpected(std::move(wildcard.error()));
  // The flag is stored as 0 or 1, and any nonzero value reads as true.
  r.is_wildcard = *wildcard != 0;
  return r;
}

// Columns follow the select in get_all_calls: 0 caller, 1 callee, 2 caller file, 3 line, 4 call
// type.
sqlite::Expected<CallEdge> call_from_row(const sqlite::Statement& row) {
  CallEdge e;
  const std::pair<int, std::string*> texts[] = {
      {0, &e.caller_qualified_name}, {1, &e.callee_qualified_name}, {2, &e.caller_file}};
  for (const auto& [index, field] : texts) {
    auto text = row.column_text(index);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  auto line = row.column_integer<uint32_t>(3);
  if (!line) return std::unexpected(std::move(line.error()));
  e.line_number = *line;
  auto type = row.column_text(4);
  if (!type) return std::unexpected(std::move(type.error()));
  e.call_type = call_type_from_text(*type);
  return e;
}

}  // namespace

// Parameters p to p+6 follow the column order of kImportInsert. The record texts are borrowed
// because the records outlive the whole batch.
Status Repository::insert_imports(const std::vector<ImportRecord>& records) const {
  constexpr auto kBorrow = sqlite::Bind::Borrow;
  auto rc = insert_batch(conn_, records, kImportInsert, "insert_import",
                         [](sqlite::Statement& s, int p, const ImportRecord& r) {
                           sqlite::Done b = s.bind_text(p, r.source_file, kBorrow);
                           if (b) b = s.bind_text(p + 1, r.target_file, kBorrow);
                           if (b) b = s.bind_text(p + 2, r.import_name, kBorrow);
                           if (b) b = s.bind_text(p + 3, import_type_text(r.import_type), kBorrow);
                           if (b) b = s.bind_int64(p + 4, r.line_number);
                           if (b) b = s.bind_optional_text(p + 5, r.alias, kBorrow);
                           if (b) b = s.bind_int64(p + 6, r.is_wildcard ? 1 : 0);
                           return b;
                         });
  // A failure returns its error unchanged, and nothing is logged, since no row of the batch was
  // kept.
  if (!rc) return rc;
  KLOG(log::Level::Debug, kTarget, "Stored imports", log::u64("count", records.size()));
  return {};
}

// Parameters p to p+4 follow the column order of kCallInsert, with texts borrowed from the edges.
Status Repository::insert_call_edges(const std::vector<CallEdge>& edges) const {
  constexpr auto kBorrow = sqlite::Bind::Borrow;
  auto rc = insert_batch(conn_, edges, kCallInsert, "insert_call_edge",
                         [](sqlite::Statement& s, int p, const CallEdge& e) {
                           sqlite::Done b = s.bind_text(p, e.caller_qualified_name, kBorrow);
                           if (b) b = s.bind_text(p + 1, e.callee_qualified_name, kBorrow);
                           if (b) b = s.bind_text(p + 2, e.caller_file, kBorrow);
                           if (b) b = s.bind_int64(p + 3, e.line_number);
                           if (b) b = s.bind_text(p + 4, call_type_text(e.call_type), kBorrow);
                           return b;
                         });
  if (!rc) return rc;
  KLOG(log::Level::Debug, kTarget, "Stored call edges", log::u64("count", edges.size()));
  return {};
}

// Records are added to the graph in source_file, then line_number order. An empty table yields an
// empty graph, not an error.
Result<ImportGraph> Repository::get_all_imports() const {
  ImportGraph graph;
  auto rc = load_rows(prepare_read("imports",
                                   "SELECT source_file, target_file, import_name, import_type, line_number, alias, "
                                   "is_wildcard FROM imports ORDER BY source_file, line_number"),
                      [&](const sqlite::Statement& row) -> sqlite::Done {
                        auto record = import_from_row(row);
                        if (!record) return std::unexpected(std::move(record.error()));
                        graph.add(std::move(*record));
                        return {};
                      });
  // A row that fails to decode discards the partly built graph.
  if (!rc) return fail(std::move(rc.error()));
  return graph;
}

// The rowid in the ordering breaks ties between calls on the same line.
Result<CallGraph> Repository::get_all_calls() const {
  CallGraph graph;
  // Calls of one line keep the order they were recorded in, so walks that
  // follow a caller's calls in order give the same result on every read.
  auto rc = load_rows(prepare_read("calls",
                                   "SELECT caller_qualified_name, callee_qualified_name, caller_file, line_number, "
                                   "call_type FROM calls ORDER BY caller_qualified_name, line_number, rowid"),
                      [&](const sqlite::Statement& row) -> sqlite::Done {
                        auto edge = call_from_row(row);
                        if (!edge) return std::unexpected(std::move(edge.error()));
                        graph.add(std::move(*edge));
                        return {};
                      });
  // A failure returns only the error, never a partial call graph.
  if (!rc) return fail(std::move(rc.error()));
  return graph;
}

}  // namespace kolma::atlas::storage
