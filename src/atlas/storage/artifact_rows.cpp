// Artifact rows: the upsert of the scan, the ranked search, the full listing
// and the count.
#include <initializer_list>
#include <utility>

#include "atlas/storage/database_error.hpp"
#include "atlas/storage/repository.hpp"
#include "atlas/storage/row_batch.hpp"
#include "atlas/storage/text_list.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas::storage {

namespace {

// Log target under which search reports its result count.
constexpr std::string_view kTarget = "kolma_atlas::storage::repository";

// Rows are keyed by qualified_name: upserting a name that already exists overwrites every other
// column, so a rescan replaces the row instead of adding a second one. updated_at is set by the
// database and not bound, which is why there are 23 parameters for 24 columns.
constexpr InsertShape kUpsert{
    "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, signature, docstring, "
    "feature, tags, text_blob, hash, http_method, route_path, router_prefix, direct_dependencies, dependency_chain, "
    "security_dependencies, request_models, response_models, pydantic_fields_summary, pydantic_validators_summary, "
    "line_start, line_end, updated_at) VALUES ",
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)", 23,
    " ON CONFLICT(qualified_name) DO UPDATE SET "
    "symbol_name = excluded.symbol_name, kind = excluded.kind, file_path = excluded.file_path, module_path = "
    "excluded.module_path, signature = excluded.signature, docstring = excluded.docstring, feature = "
    "excluded.feature, tags = excluded.tags, text_blob = excluded.text_blob, hash = excluded.hash, http_method = "
    "excluded.http_method, route_path = excluded.route_path, router_prefix = excluded.router_prefix, "
    "direct_dependencies = excluded.direct_dependencies, dependency_chain = excluded.dependency_chain, "
    "security_dependencies = excluded.security_dependencies, request_models = excluded.request_models, "
    "response_models = excluded.response_models, pydantic_fields_summary = excluded.pydantic_fields_summary, "
    "pydantic_validators_summary = excluded.pydantic_validators_summary, line_start = excluded.line_start, "
    "line_end = excluded.line_end, updated_at = CURRENT_TIMESTAMP"};

// ?1 is the substring pattern, ?2 the limit and ?3 the raw query. For the query "get", a symbol
// named "get" ranks 1, one named "get_user" ranks 3, and a row that matches only by file path
// ranks 5. Ties are ordered by symbol_name. A '%' or '_' in the query acts as a LIKE wildcard.
constexpr std::string_view kSearchTail =
    " WHERE symbol_name LIKE ?1 OR qualified_name LIKE ?1 OR module_path LIKE ?1 OR file_path LIKE ?1 ORDER BY "
    "CASE WHEN symbol_name = ?3 THEN 1 WHEN qualified_name = ?3 THEN 2 WHEN symbol_name LIKE ?3 || '%' THEN 3 "
    "WHEN qualified_name LIKE ?3 || '%' THEN 4 ELSE 5 END, symbol_name LIMIT ?2";

// Only bytes 'A' to 'Z' change, so multi-byte UTF-8 sequences pass through untouched.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Binds one upsert row from parameter `p` on; the first failure is returned.
// Fields of the artifact and the blob are borrowed: both outlive the step.
sqlite::Done bind_artifact(sqlite::Statement& s, int p, const Artifact& a, std::string_view text_blob) {
  constexpr auto kBorrow = sqlite::Bind::Borrow;
  // rc starts as success, and each helper does nothing once rc holds a failure, so later binds are
  // skipped. Column i of the row goes to parameter p + i - 1; with p = 24, column 4 binds
  // parameter 27.
  sqlite::Done rc;
  auto text = [&](int i, std::string_view v) { if (rc) rc = s.bind_text(p + i - 1, v, kBorrow); };
  auto opt = [&](int i, const std::optional<std::string>& v) { if (rc) rc = s.bind_optional_text(p + i - 1, v, kBorrow); };
  // Computed texts die with this call, so SQLite keeps its own copy.
  auto copy = [&](int i, std::string_view v) { if (rc) rc = s.bind_text(p + i - 1, v); };
  auto list = [&](int i, const std::vector<std::string>& v) {
    if (!rc) return;
    // An empty list binds the shared empty-list text by borrowing it. A non-empty list is encoded
    // into a temporary, which SQLite must copy.
    rc = v.empty() ? s.bind_text(p + i - 1, kEmptyTextList, kBorrow) : s.bind_text(p + i - 1, encode_text_list(v));
  };
  auto integer = [&](int i, int64_t v) { if (rc) rc = s.bind_int64(p + i - 1, v); };
  text(1, a.symbol_name);
  text(2, a.qualified_name);
  text(3, artifact_kind_text(a.kind));
  copy(4, path_to_display(a.file_path));
  text(5, a.module_path);
  opt(6, a.signature);
  opt(7, a.docstring);
  opt(8, a.feature);
  list(9, a.tags);
  text(10, text_blob);
  opt(11, a.hash);
  opt(12, a.http_method);
  opt(13, a.route_path);
  opt(14, a.router_prefix);
  list(15, a.direct_dependencies);
  list(16, a.dependency_chain);
  list(17, a.security_dependencies);
  list(18, a.request_models);
  list(19, a.response_models);
  opt(20, a.pydantic_fields_summary);
  opt(21, a.pydantic_validators_summary);
  // Line numbers are bound as 64-bit integers.
  integer(22, a.line_start);
  integer(23, a.line_end);
  return rc;
}

}  // namespace

// The read positions differ from the upsert's parameter order. 0 symbol_name, 1 qualified_name, 2
// kind, 3 file_path, 4 module_path, 5 signature, 6 docstring, 7 feature, 8 tags, 9 hash, 10/11
// line start/end, 12-14 route fields, 15-19 dependency and model lists, 20/21 pydantic summaries.
sqlite::Expected<Artifact> artifact_from_row(const sqlite::Statement& row) {
  Artifact a;
  // Reads follow a fixed order so that a damaged row always reports the same column.
  auto kind = row.column_text(2);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The kind is matched in lower case, so a stored "TypeAlias" becomes "typealias" and maps to
  // TypeAlias. Every other spelling goes through artifact_kind_from_text on the lowered text.
  const std::string lower = ascii_lower(std::move(*kind));
  a.kind = lower == "typealias" ? ArtifactKind::TypeAlias : artifact_kind_from_text(lower);

  auto tags = row.column_text(8);
  if (!tags) return std::unexpected(std::move(tags.error()));
  a.tags = decode_text_list(*tags);

  auto file_path = row.column_text(3);
  if (!file_path) return std::unexpected(std::move(file_path.error()));
  a.file_path = std::move(*file_path);

  std::vector<std::string>* lists[] = {&a.direct_dependencies, &a.dependency_chain, &a.security_dependencies,
                                       &a.request_models, &a.response_models};
  // The five lists come from columns 15 to 19 in the order of the array above, so the array and
  // the select must be reordered together.
  for (int i = 0; i < 5; ++i) {
    auto text = row.column_text(15 + i);
    if (!text) return std::unexpected(std::move(text.error()));
    *lists[i] = decode_text_list(*text);
  }

  const std::pair<int, std::string*> texts[] = {{0, &a.symbol_name}, {1, &a.qualified_name}, {4, &a.module_path}};
  for (const auto& [index, field] : texts) {
    auto text = row.column_text(index);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }

  // A NULL column reads as an empty optional. The first failing column stops the loop and leaves
  // the remaining fields unread.
  auto read_optionals = [&](std::initializer_list<std::pair<int, std::optional<std::string>*>> columns) -> sqlite::Done {
    for (const auto& [index, field] : columns) {
      auto text = row.column_optional_text(index);
      if (!text) return std::unexpected(std::move(text.error()));
      *field = std::move(*text);
    }
    return {};
  };
  if (auto rc = read_optionals({{5, &a.signature},
                                {6, &a.docstring},
                                {7, &a.feature},
                                {20, &a.pydantic_fields_summary},
                                {21, &a.pydantic_validators_summary},
                                {9, &a.hash}});
      !rc) {
    return std::unexpected(std::move(rc.error()));
  }

  // Both line numbers are read before either is assigned, so a failure leaves neither set.
  auto start = row.column_integer<uint32_t>(10);
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = row.column_integer<uint32_t>(11);
  if (!end) return std::unexpected(std::move(end.error()));
  a.line_start = *start;
  a.line_end = *end;

  if (auto rc = read_optionals({{12, &a.http_method}, {13, &a.route_path}, {14, &a.router_prefix}}); !rc) {
    return std::unexpected(std::move(rc.error()));
  }
  return a;
}

// The statement is reset on every path, including after a failed bind or execute, and the error is
// reported only after that reset.
Status ArtifactWriter::write(const Artifact& artifact, std::string_view text_blob) {
  auto rc = bind_artifact(stmt_, 1, artifact, text_blob);
  if (rc) rc = stmt_.execute();
  // The row's texts were borrowed; let go of them before the caller's copies go away.
  stmt_.reset();
  if (!rc) return fail(database_error("upsert_artifact", rc.error()));
  return {};
}

// The one-row upsert is prepared once, so a caller can write many artifacts through the same
// writer. upsert_artifact prepares a new one for each call.
Result<ArtifactWriter> Repository::artifact_writer() const {
  auto stmt = conn_.prepare(multi_row_sql(kUpsert, 1));
  if (!stmt) return fail(database_error("upsert_artifact", stmt.error()));
  return ArtifactWriter(std::move(*stmt));
}

Status Repository::upsert_artifact(const Artifact& artifact, std::string_view text_blob) const {
  auto writer = artifact_writer();
  if (!writer) return fail(std::move(writer.error()));
  return writer->write(artifact, text_blob);
}

// A size mismatch fails before anything is bound or written.
Status Repository::upsert_artifacts(std::span<const Artifact> artifacts, std::span<const std::string> text_blobs) const {
  if (artifacts.size() != text_blobs.size()) {
    return fail(AtlasError::database("upsert_artifact", "each artifact needs exactly one text blob"));
  }
  // Pairs the two spans by position without copying either.
  struct Row {
    const Artifact* artifact;
    const std::string* blob;
  };
  // The rows hold pointers into the caller's spans and are valid only for the duration of this
  // call.
  std::vector<Row> rows;
  rows.reserve(artifacts.size());
  for (std::size_t i = 0; i < artifacts.size(); ++i) rows.push_back({&artifacts[i], &text_blobs[i]});
  auto rc = insert_rows(conn_, kUpsert, std::span<const Row>(rows), [](sqlite::Statement& s, int p, const Row& row) {
    return bind_artifact(s, p, *row.artifact, *row.blob);
  });
  if (!rc) return fail(database_error("upsert_artifact", rc.error()));
  return {};
}

// Steps until the statement has no more rows. The first step or decode failure drops every row
// already read and returns only the error.
Result<std::vector<Artifact>> Repository::read_artifacts(sqlite::Statement& stmt) const {
  std::vector<Artifact> result;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(database_error("read_row", row.error()));
    if (!*row) return result;
    auto artifact = artifact_from_row(stmt);
    if (!artifact) return fail(database_error("read_row", artifact.error()));
    result.push_back(std::move(*artifact));
  }
}

Result<std::vector<Artifact>> Repository::search(std::string_view query, uint32_t limit) const {
  auto stmt = prepare_read("artifacts", std::string(kArtifactSelect) + std::string(kSearchTail));
  if (!stmt) return fail(std::move(stmt.error()));
  // Query "User" binds "%User%" as ?1 and "User" unchanged as ?3, so ranking compares against the
  // exact text.
  sqlite::Done bound = stmt->bind_text(1, "%" + std::string(query) + "%");
  if (bound) bound = stmt->bind_int64(2, limit);
  if (bound) bound = stmt->bind_text(3, query);
  if (!bound) return fail(database_error("query", bound.error()));

  auto rows = read_artifacts(*stmt);
  if (!rows) return rows;
  // Logged only after every row has been read.
  KLOG(log::Level::Debug, kTarget, "Search results", log::str("query", query), log::u64("count", rows->size()));
  return rows;
}

Result<std::vector<Artifact>> Repository::get_all_artifacts() const {
  // Ordered by file, then by first line, so artifacts of one file come out in source order.
  auto stmt = prepare_read("artifacts", std::string(kArtifactSelect) + " ORDER BY file_path, line_start");
  if (!stmt) return fail(std::move(stmt.error()));
  return read_artifacts(*stmt);
}

Result<int64_t> Repository::count() const {
  auto stmt = conn_.prepare("SELECT COUNT(*) FROM artifacts");
  if (!stmt) return fail(database_error("count", stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(database_error("count", row.error()));
  // COUNT(*) returns one row even for an empty table (value 0), so this branch fires only if the
  // step itself yields nothing.
  if (!*row) return fail(AtlasError::database("count", "query returned no rows"));
  auto value = stmt->column_int64(0);
  if (!value) return fail(database_error("count", value.error()));
  return *value;
}

}  // namespace kolma::atlas::storage
