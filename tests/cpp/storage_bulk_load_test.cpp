// Large batches: multi-row statements store exactly what one row at a time
// would, and a bulk load that drops secondary indexes always leaves the
// schema at rest as it found it, whether it finishes, fails or is killed.
#include <signal.h>
#include <sys/wait.h>

#include "atlas/atlas.hpp"
#include "atlas/storage/schema.hpp"
#include "engine_fixture.hpp"
#include "refused_rows.hpp"
#include "storage_fixture.hpp"

using namespace storage_test;
using kolma::atlas::Artifact;
using kolma::atlas::AtlasError;
using kolma::atlas::CallEdge;
using kolma::atlas::CallType;
using kolma::atlas::ImportRecord;
using kolma::atlas::ImportType;
using kolma::atlas::storage::TableLoad;

namespace {

using Strings = std::vector<std::string>;

// Enough rows for a bulk load to drop indexes.
constexpr std::size_t kBulkRows = 2100;

// Keys repeat every 97 rows, with different values each time, so duplicates
// fall inside one statement's chunk and across chunk boundaries alike.
std::vector<CallEdge> call_rows(std::size_t n, std::string_view prefix = "m") {
  std::vector<CallEdge> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i % 97;
    out.push_back({std::string(prefix) + ".f" + std::to_string(k), "g" + std::to_string(k % 7),
                   "file" + std::to_string(i % 5) + ".py", static_cast<uint32_t>(k), static_cast<CallType>(i % 6)});
  }
  return out;
}

std::vector<ImportRecord> import_rows(std::size_t n) {
  std::vector<ImportRecord> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i % 97;
    std::optional<std::string> alias;
    if (i % 3 == 0) alias = "a" + std::to_string(i);
    out.push_back({"src" + std::to_string(k % 4) + ".py", "dst" + std::to_string(k) + ".py", "name" + std::to_string(k),
                   static_cast<ImportType>(i % 4), static_cast<uint32_t>(k), alias, i % 2 == 0});
  }
  return out;
}

// Qualified names repeat every 97 rows while line_start is the row number, so no two rows are
// equal. Docstring, tags and dependency chain are set every third, fourth and fifth row, mixing
// absent and present optional values in one batch; paths alternate between ASCII and multi-byte
// UTF-8.
std::vector<Artifact> artifact_rows(std::size_t n) {
  std::vector<Artifact> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i % 97;
    Artifact a;
    a.symbol_name = "f" + std::to_string(k);
    a.qualified_name = "pkg.mod.f" + std::to_string(k);
    a.file_path = i % 2 ? "pkg/mod.py" : "pkg/é.py";
    a.module_path = "pkg.mod";
    a.line_start = static_cast<uint32_t>(i);
    a.line_end = static_cast<uint32_t>(i + 1);
    if (i % 3 == 0) a.docstring = "doc " + std::to_string(i);
    if (i % 4 == 0) a.tags = {"t" + std::to_string(i), "async"};
    if (i % 5 == 0) a.dependency_chain = {"get_db"};
    out.push_back(std::move(a));
  }
  return out;
}

// Makes one blob per artifact, index for index, because upsert_artifacts takes artifacts and blobs
// as parallel lists. Each blob's text follows line_start, so every blob is distinct.
std::vector<std::string> blobs_for(const std::vector<Artifact>& artifacts) {
  std::vector<std::string> out;
  for (const auto& a : artifacts) out.push_back("blob " + std::to_string(a.line_start));
  return out;
}

// Every row with its rowid, timestamps left out (they follow the clock).
std::string dump(const sqlite::Connection& conn, const std::string& table) {
  // Each column is passed through quote(), so NULL, numbers and text print differently and a NULL
  // never equals the string it would print as. The rowid leads each line, so ids are compared as
  // well as values.
  std::string select = "quote(rowid)";
  for (const auto& column : column_texts(conn, "SELECT name FROM pragma_table_info('" + table + "')")) {
    if (column != "created_at" && column != "updated_at") select += " || ',' || quote(" + column + ")";
  }
  std::string out;
  for (const auto& row : column_texts(conn, "SELECT " + select + " FROM " + table + " ORDER BY rowid")) out += row + "\n";
  return out;
}

std::string dump_all(const sqlite::Connection& conn) {
  // sqlite_sequence holds the counters AUTOINCREMENT tables draw new ids from, so two databases
  // must also agree on the ids their next inserts would get.
  return dump(conn, "artifacts") + dump(conn, "imports") + dump(conn, "calls") + dump(conn, "sqlite_sequence");
}

// sqlite_master as the planner and every reader see it: entries per table in
// creation order, and each table's index list in the order it is searched.
// The root page is left out: a rebuilt index lives on other pages, which
// changes no table, index or row.
Strings schema_at_rest(const sqlite::Connection& conn) {
  // Automatic indexes have NULL sql, which ifnull turns into an empty field so they are still
  // listed. Ordering by rowid within each table keeps the entries in the order they were written
  // to sqlite_master.
  Strings rows = column_texts(
      conn, "SELECT type || '|' || name || '|' || tbl_name || '|' || ifnull(sql, '') FROM sqlite_master "
            "ORDER BY tbl_name, rowid");
  // Adds one line per table, such as 'calls: idx_a idx_b'. An index rebuilt under its old name but
  // at another place in the index list therefore still fails the comparison.
  for (std::string table : {"artifacts", "imports", "calls"}) {
    std::string line = table + ":";
    for (const auto& name : column_texts(conn, "SELECT name FROM pragma_index_list('" + table + "') ORDER BY seq")) {
      line += " " + name;
    }
    rows.push_back(line);
  }
  return rows;
}

// sql IS NOT NULL keeps only indexes made by CREATE INDEX. The indexes SQLite makes itself for
// PRIMARY KEY and UNIQUE have no SQL and cannot be dropped, so they never appear here.
Strings secondary_indexes(const sqlite::Connection& conn, std::string_view table) {
  return column_texts(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND tbl_name = '" +
                                std::string(table) + "' ORDER BY rowid");
}

// A Database error yields its operation name and any other error kind yields its full message, so
// a comparison with an operation name fails with readable text.
std::string operation_of(const AtlasError& e) {
  const auto* db = e.get_if<AtlasError::Database>();
  return db ? db->operation : e.message();
}

}  // namespace

TEST_CASE("storage: a batch stores exactly what one row at a time would, ids included") {
  // Sizes around the rows carried per statement, where a tail or an
  // off-by-one in parameter numbering would show.
  for (std::size_t n : {1u, 255u, 256u, 257u, 700u}) {
    CAPTURE(n);
    TempDir batched_dir, single_dir;
    auto batched = open_repo(batched_dir.db());
    auto single = open_repo(single_dir.db());
    const auto calls = call_rows(n);
    const auto imports = import_rows(n);
    const auto artifacts = artifact_rows(n);
    const auto blobs = blobs_for(artifacts);

    REQUIRE(batched.upsert_artifacts(artifacts, blobs).has_value());
    REQUIRE(batched.insert_imports(imports).has_value());
    REQUIRE(batched.insert_call_edges(calls).has_value());
    // The single-row repository interleaves the three tables, while the batched one fills them one
    // after another. Rowids are counted per table, so only the order within each table has to
    // agree.
    for (std::size_t i = 0; i < n; ++i) {
      REQUIRE(single.upsert_artifact(artifacts[i], blobs[i]).has_value());
      REQUIRE(single.insert_imports({imports[i]}).has_value());
      REQUIRE(single.insert_call_edges({calls[i]}).has_value());
    }
    // Keys repeat every 97 rows, so equal dumps show that duplicates in a batch resolve exactly as
    // repeated single-row calls resolve them, down to the surviving rowids and the sequence
    // counters.
    CHECK(dump_all(batched.connection()) == dump_all(single.connection()));
  }
}

TEST_CASE("storage: the schema's index list matches what sqlite_master records") {
  // A mismatch would silently keep every bulk load from dropping anything.
  TempDir dir;
  auto repo = open_repo(dir.db());
  // Each of the seven tables must declare at least one index. Without that check, an empty list
  // from the schema could pass by matching a table that has no indexes in sqlite_master either.
  for (std::string table : {"artifacts", "imports", "calls", "files", "patterns", "domains", "embeddings"}) {
    CAPTURE(table);
    Strings ours;
    for (const auto& index : kolma::atlas::storage::schema_indexes(table)) ours.push_back(index.name + " " + index.sql);
    CHECK_FALSE(ours.empty());
    CHECK(ours == column_texts(repo.connection(), "SELECT name || ' ' || sql FROM sqlite_master WHERE type = 'index' "
                                                  "AND sql IS NOT NULL AND tbl_name = '" + table + "' ORDER BY rowid"));
  }
}

TEST_CASE("storage: a bulk load drops indexes only where it pays and rebuilds exactly the schema it found") {
  struct Case {
    const char* name;
    const char* setup;
    std::size_t existing;
    std::size_t incoming;
    bool dropped;
  };
  // The cases bracket each condition. Existing rows of exactly twice the batch still drop the
  // indexes and one row more does not, 100 incoming rows are too few, and an extra index or a
  // schema index with other SQL keeps every index.
  const Case cases[] = {
      {"a large batch into an empty table", "", 0, kBulkRows, true},
      {"a table already as large as twice the batch", "", 2 * kBulkRows, kBulkRows, true},
      {"a batch below the minimum", "", 0, 100, false},
      {"a table larger than twice the batch", "", 2 * kBulkRows + 1, kBulkRows, false},
      {"an index the schema does not make", "CREATE INDEX extra ON calls(line_number)", 0, kBulkRows, false},
      {"a schema index spelled otherwise",
       "DROP INDEX idx_calls_file; CREATE INDEX idx_calls_file ON calls(caller_file, line_number)", 0, kBulkRows, false},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    TempDir dir;
    auto repo = open_repo(dir.db());
    const auto& conn = repo.connection();
    // The four empty setups run nothing. The others change the calls indexes before the old rows
    // go in, so the baseline taken below already includes those changes.
    exec(conn, c.setup);
    // Distinct keys, so the table really holds `existing` rows.
    std::vector<CallEdge> old_rows;
    for (std::size_t i = 0; i < c.existing; ++i) old_rows.push_back({"old.f", "g", "old.py", uint32_t(i), CallType::Direct});
    REQUIRE(repo.insert_call_edges(old_rows).has_value());
    const Strings before = schema_at_rest(conn);
    const Strings indexes = secondary_indexes(conn, "calls");

    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Write);
    REQUIRE(tx.has_value());
    // Each TableLoad names a table and the number of rows about to arrive. Together with the rows
    // already there, this decides whether that table's indexes are dropped.
    const TableLoad load[] = {{"calls", c.incoming}};
    auto bulk = repo.begin_bulk_load(load);
    REQUIRE(bulk.has_value());
    CHECK(bulk->tables() == (c.dropped ? Strings{"calls"} : Strings{}));
    CHECK(secondary_indexes(conn, "calls") == (c.dropped ? Strings{} : indexes));
    // The deletes a scan runs under the load still find their rows without the file index.
    REQUIRE(repo.delete_rows_for_files({"old.py"}).has_value());
    // call_rows yields at most 97 distinct callers, so both 2100 and 100 incoming rows leave
    // min(incoming, 97) = 97 rows once old.py's rows are deleted, which is the count checked last.
    REQUIRE(repo.insert_call_edges(call_rows(c.incoming)).has_value());
    // finish must come before commit; the next test shows that a commit while the load is
    // unfinished is refused and rolls everything back.
    REQUIRE(bulk->finish().has_value());
    REQUIRE(tx->commit().has_value());

    CHECK(schema_at_rest(conn) == before);
    CHECK(scalar(conn, "PRAGMA integrity_check") == "ok");
    CHECK(scalar(conn, "SELECT COUNT(*) FROM calls WHERE caller_file = 'old.py'") == "0");
    CHECK(scalar(conn, "SELECT COUNT(*) FROM calls") == std::to_string(std::min<std::size_t>(c.incoming, 97)));
  }
}

TEST_CASE("storage: an unfinished bulk load never reaches disk") {
  TempDir dir;
  // The seeding runs inside a lambda so its repository closes before each subcase opens its own.
  // Ten rows per table give each rollback something to restore.
  const Strings before = [&] {
    auto repo = open_repo(dir.db());
    REQUIRE(repo.upsert_artifacts(artifact_rows(10), blobs_for(artifact_rows(10))).has_value());
    REQUIRE(repo.insert_imports(import_rows(10)).has_value());
    REQUIRE(repo.insert_call_edges(call_rows(10, "kept")).has_value());
    return schema_at_rest(repo.connection());
  }();
  const std::string rows_before = dump_all(open_repo(dir.db()).connection());
  // Every table gets kBulkRows incoming rows, enough for all three to drop their indexes, which
  // the first subcase checks through tables().
  const TableLoad loads[] = {{"artifacts", kBulkRows}, {"imports", kBulkRows}, {"calls", kBulkRows}};
  const auto artifacts = artifact_rows(kBulkRows);
  const auto blobs = blobs_for(artifacts);

  // Writes as a scan does under a bulk load, up to the point where it stops.
  auto load_rows = [&](const Repository& repo) {
    // Rows that existed before are deleted before new ones are written, so undoing the load must
    // restore the deleted rows as well as remove the inserted ones.
    REQUIRE(repo.delete_rows_for_files({"file0.py", "pkg/mod.py"}).has_value());
    REQUIRE(repo.upsert_artifacts(artifacts, blobs).has_value());
    REQUIRE(repo.insert_imports(import_rows(kBulkRows)).has_value());
  };

  SUBCASE("a failing batch, then the load is dropped") {
    auto repo = open_repo(dir.db());
    const auto& conn = repo.connection();
    // call_rows gives callee g3 whenever k % 7 == 3, first at row 3, so the calls batch meets a
    // refused row early. The baseline is taken after refuse_rows, so whatever that call adds to
    // the schema counts as at rest.
    kolma_test::refuse_rows(dir.db(), "calls", "callee_qualified_name = 'g3'");
    const Strings with_refusal = schema_at_rest(conn);
    {
      // Neither tx nor bulk is committed or finished. Both are destroyed when this block ends, and
      // the checks after it show that this rolls back rows and schema together.
      auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Write);
      auto bulk = repo.begin_bulk_load(loads);
      REQUIRE(bulk.has_value());
      REQUIRE(bulk->tables() == Strings{"artifacts", "imports", "calls"});
      load_rows(repo);
      auto failed = repo.insert_call_edges(call_rows(kBulkRows));
      REQUIRE_FALSE(failed.has_value());
      CHECK(operation_of(failed.error()) == "insert_call_edge");
    }
    CHECK_FALSE(conn.in_transaction());
    CHECK(schema_at_rest(conn) == with_refusal);
    CHECK(dump_all(conn) == rows_before);
  }
  SUBCASE("a commit before finish is refused") {
    auto repo = open_repo(dir.db());
    const auto& conn = repo.connection();
    {
      auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Write);
      auto bulk = repo.begin_bulk_load(loads);
      REQUIRE(bulk.has_value());
      load_rows(repo);
      CHECK_FALSE(tx->commit().has_value());
      CHECK_FALSE(conn.in_transaction());
      CHECK_FALSE(bulk->finish().has_value());  // its transaction is gone
    }
    CHECK(schema_at_rest(conn) == before);
    CHECK(dump_all(conn) == rows_before);
    // Once the load is gone, commits go through again.
    REQUIRE(repo.insert_call_edges(call_rows(1, "later")).has_value());
    CHECK(scalar(conn, "SELECT COUNT(*) FROM calls WHERE caller_qualified_name = 'later.f0'") == "1");
  }
  SUBCASE("a load dropped unfinished takes its transaction with it") {
    auto repo = open_repo(dir.db());
    const auto& conn = repo.connection();
    auto tx = sqlite::Transaction::begin(conn, sqlite::Transaction::Mode::Write);
    {
      // The load is destroyed at the end of this block while tx stays alive, so the refused commit
      // below shows that destroying the load alone rolled the transaction back.
      auto bulk = repo.begin_bulk_load(loads);
      REQUIRE(bulk.has_value());
      load_rows(repo);
    }
    CHECK_FALSE(tx->commit().has_value());
    CHECK(schema_at_rest(conn) == before);
    CHECK(dump_all(conn) == rows_before);
  }
  SUBCASE("the process is killed mid-load") {
    // The child exits with 2 to 5 to tell which step failed, and _exit skips the test framework's
    // exit handlers. Any normal exit therefore means a step failed, and WIFSIGNALED below catches
    // it.
    const pid_t child = ::fork();
    REQUIRE(child >= 0);
    if (child == 0) {
      auto repo = Repository::open(dir.db());
      if (!repo) ::_exit(2);
      auto tx = sqlite::Transaction::begin(repo->connection(), sqlite::Transaction::Mode::Write);
      auto bulk = repo->begin_bulk_load(loads);
      if (!tx || !bulk || bulk->tables().size() != 3) ::_exit(3);
      // SIGKILL runs no destructor and no rollback. After it, only SQLite's hot-journal recovery
      // on the next open can bring back the dropped indexes and remove the written rows.
      if (!repo->upsert_artifacts(artifacts, blobs) || !repo->insert_call_edges(call_rows(kBulkRows))) ::_exit(4);
      ::raise(SIGKILL);
      ::_exit(5);
    }
    int status = 0;
    REQUIRE(::waitpid(child, &status, 0) == child);
    REQUIRE(WIFSIGNALED(status));
    auto repo = open_repo(dir.db());
    CHECK(scalar(repo.connection(), "PRAGMA integrity_check") == "ok");
    CHECK(schema_at_rest(repo.connection()) == before);
    CHECK(dump_all(repo.connection()) == rows_before);
  }
  SUBCASE("outside a transaction nothing is dropped") {
    auto repo = open_repo(dir.db());
    auto bulk = repo.begin_bulk_load(loads);
    REQUIRE_FALSE(bulk.has_value());
    CHECK(operation_of(bulk.error()) == "bulk_load");
    CHECK(schema_at_rest(repo.connection()) == before);
  }
}

TEST_CASE("storage: a scan's bulk load keeps the schema at rest, and a failed scan keeps the previous index") {
  engine_test::Gil gil;
  engine_test::TempProject project;
  // Enough artifacts, imports and calls for all three tables to be bulk-loaded.
  std::string source;
  // The source has 2100 import lines and 2100 functions, each calling one g function, which puts
  // kBulkRows rows into imports and calls and at least that many into artifacts.
  for (std::size_t i = 0; i < kBulkRows; ++i) source += "import mod" + std::to_string(i) + "\n";
  for (std::size_t i = 0; i < kBulkRows; ++i) {
    source += "def f" + std::to_string(i) + "():\n    return g" + std::to_string(i) + "()\n";
  }
  project.write("m.py", source);
  auto created = kolma::atlas::Atlas::create(project.root());
  REQUIRE(created.has_value());
  kolma::atlas::Atlas& atlas = *created;
  const auto& conn = atlas.repository().connection();
  const Strings fresh = schema_at_rest(conn);
  const std::string cookie = scalar(conn, "PRAGMA schema_version");

  REQUIRE(atlas.scan().has_value());
  CHECK(scalar(conn, "PRAGMA schema_version") != cookie);  // the indexes really were rebuilt
  CHECK(schema_at_rest(conn) == fresh);
  CHECK(scalar(conn, "PRAGMA integrity_check") == "ok");
  CHECK(std::stoul(scalar(conn, "SELECT COUNT(*) FROM artifacts")) >= kBulkRows);
  CHECK(scalar(conn, "SELECT COUNT(*) FROM imports") == std::to_string(kBulkRows));
  CHECK(scalar(conn, "SELECT COUNT(*) FROM calls") == std::to_string(kBulkRows));
  // The rebuilt index answers as the original did.
  CHECK(scalar(conn, "SELECT caller_qualified_name FROM calls INDEXED BY idx_calls_callee "
                     "WHERE callee_qualified_name = 'g7'") == "m.f7");

  // The second scan adds boom, whose call to explode is refused, so that scan fails in
  // insert_call_edge. Every row and index from the first scan must survive unchanged.
  kolma_test::refuse_rows(atlas.db_path(), "calls", "callee_qualified_name = 'explode'");
  const Strings planted = schema_at_rest(conn);
  const std::string rows = dump_all(conn);
  project.write("m.py", source + "def boom():\n    explode()\n");
  auto failed = atlas.scan();
  REQUIRE_FALSE(failed.has_value());
  CHECK(operation_of(failed.error()) == "insert_call_edge");
  CHECK_FALSE(conn.in_transaction());
  CHECK(schema_at_rest(conn) == planted);
  CHECK(dump_all(conn) == rows);
  CHECK(scalar(conn, "PRAGMA integrity_check") == "ok");
}
