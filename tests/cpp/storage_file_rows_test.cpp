// Keeping the index in step with the project: rows of re-parsed files are
// replaced, rows of vanished files go, and all of it inside the caller's
// transaction.
#include "storage_fixture.hpp"
#include "refused_rows.hpp"

using namespace storage_test;
using kolma::atlas::Artifact;
using kolma::atlas::CallEdge;
using kolma::atlas::CallType;
using kolma::atlas::ImportRecord;
using kolma::atlas::ImportType;

namespace {

// One artifact, one import and one call recorded for each file.
void fill(const Repository& repo, std::initializer_list<std::string> files) {
  std::vector<ImportRecord> imports;
  std::vector<CallEdge> calls;
  for (const auto& file : files) {
    Artifact a;
    a.symbol_name = "f";
    a.qualified_name = file + ".f";
    a.file_path = file;
    a.module_path = file;
    a.line_start = a.line_end = 1;
    // Each artifact's file_path, and each import's source_file and call's caller_file below, is
    // the file name: the columns the removal calls key on.
    REQUIRE(repo.upsert_artifact(a, "").has_value());
    imports.push_back({file, "os.py", "os", ImportType::Module, 1, std::nullopt, false});
    calls.push_back({file + ".f", "print", file, 2, CallType::Direct});
  }
  // Imports and calls go in as one batch each, after all artifacts.
  REQUIRE(repo.insert_imports(imports).has_value());
  REQUIRE(repo.insert_call_edges(calls).has_value());
}

// The files that still have rows, per table.
std::string files_with_rows(const sqlite::Connection& c) {
  // Joins a column's texts with commas; an empty table gives "".
  auto list = [&](std::string_view sql) {
    std::string out;
    for (const auto& f : column_texts(c, sql)) out += (out.empty() ? "" : ",") + f;
    return out;
  };
  // Three lists in the order artifacts, imports, calls. An emptied index therefore reads " |  | ".
  return list("SELECT file_path FROM artifacts ORDER BY 1") + " | " +
         list("SELECT source_file FROM imports ORDER BY 1") + " | " +
         list("SELECT caller_file FROM calls ORDER BY 1");
}

}  // namespace

TEST_CASE("storage: rows are removed per file across all three tables") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  // "d é.py" holds a space and a non-ASCII letter, so path matching is tested beyond plain ASCII.
  fill(repo, {"a.py", "b.py", "c.py", "d é.py"});
  const auto& c = repo.connection();

  SUBCASE("files being re-parsed") {
    // Naming a file that was never indexed is not an error.
    REQUIRE(repo.delete_rows_for_files({"b.py", "d é.py", "never-indexed.py"}).has_value());
    CHECK(files_with_rows(c) == "a.py,c.py | a.py,c.py | a.py,c.py");
  }
  SUBCASE("files outside the kept set") {
    // A kept path with no rows, here new.py, is not an error either.
    REQUIRE(repo.delete_rows_not_in({"a.py", "c.py", "new.py"}).has_value());
    CHECK(files_with_rows(c) == "a.py,c.py | a.py,c.py | a.py,c.py");
  }
  SUBCASE("rows whose path is no text, or no kept text, go too") {
    // Planted rows: the kept path as a blob, a number, and invalid UTF-8.
    exec(c, "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, line_end) "
            "VALUES ('p', 'blob.p', 'function', CAST('a.py' AS BLOB), 'm', 1, 1),"
            "       ('p', 'number.p', 'function', 7, 'm', 1, 1),"
            "       ('p', 'latin.p', 'function', CAST(X'612EFF' AS TEXT), 'm', 1, 1);"
            "INSERT INTO imports (source_file, target_file, import_name, import_type, line_number) "
            "VALUES (CAST('a.py' AS BLOB), 'os.py', 'os', 'module', 1);"
            "INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type) "
            "VALUES ('x', 'y', CAST('a.py' AS BLOB), 1, 'direct');");
    // The blob holds the same bytes as "a.py" and is still removed: only a text value equal to a
    // kept path survives.
    REQUIRE(repo.delete_rows_not_in({"a.py"}).has_value());
    // Of the artifacts, only fill's own a.py row is left; all three planted ones are gone.
    CHECK(column_texts(c, "SELECT qualified_name FROM artifacts") == std::vector<std::string>{"a.py.f"});
    CHECK(files_with_rows(c) == "a.py | a.py | a.py");
  }
  SUBCASE("an empty kept set empties the index") {
    REQUIRE(repo.delete_rows_not_in({}).has_value());
    // An empty kept set removes every row from all three tables.
    CHECK(files_with_rows(c) == " |  | ");
  }
  SUBCASE("nothing to remove") {
    REQUIRE(repo.delete_rows_for_files({}).has_value());
    REQUIRE(repo.delete_rows_not_in({"a.py", "b.py", "c.py", "d é.py"}).has_value());
    CHECK(files_with_rows(c) == "a.py,b.py,c.py,d é.py | a.py,b.py,c.py,d é.py | a.py,b.py,c.py,d é.py");
  }
}

TEST_CASE("storage: row removal joins the caller's transaction") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  fill(repo, {"a.py", "b.py"});
  const auto& c = repo.connection();
  const std::string before = files_with_rows(c);

  SUBCASE("rolled back with it") {
    {
      // The removals run inside this outer write transaction, not in one of their own.
      auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Mode::Write);
      REQUIRE(tx.has_value());
      REQUIRE(repo.delete_rows_not_in({"a.py"}).has_value());
      REQUIRE(repo.delete_rows_for_files({"a.py"}).has_value());
      CHECK(c.in_transaction());  // the inner batches did not end the scan's transaction
      // Inside the transaction, the removals are already visible.
      CHECK(files_with_rows(c) == " |  | ");
    }
    // tx went out of scope without a commit, and its removals are undone with it.
    CHECK_FALSE(c.in_transaction());
    CHECK(files_with_rows(c) == before);
  }
  SUBCASE("committed with it, together with the new rows") {
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Mode::Write);
    REQUIRE(repo.delete_rows_for_files({"a.py"}).has_value());
    // Re-filling a.py before the commit brings the state back to exactly `before`.
    fill(repo, {"a.py"});
    REQUIRE(tx->commit().has_value());
    CHECK(files_with_rows(c) == before);
  }
  SUBCASE("a failing inner batch undoes only itself") {
    // From here, call rows with callee 'bad' are expected to be refused on insert.
    kolma_test::refuse_rows(dir.db(), "calls", "callee_qualified_name = 'bad'");
    auto tx = sqlite::Transaction::begin(c, sqlite::Transaction::Mode::Write);
    REQUIRE(repo.delete_rows_for_files({"b.py"}).has_value());
    CHECK_FALSE(repo.insert_call_edges({{"a.g", "x", "a.py", 5, CallType::Direct},
                                        {"a.g", "bad", "a.py", 6, CallType::Direct}})
                    .has_value());
    // The failed batch left the outer transaction open, so the b.py removal can still be
    // committed.
    REQUIRE(c.in_transaction());
    REQUIRE(tx->commit().has_value());
    // b.py is gone and neither edge of the failed batch stays; the only a.py call row is fill's.
    CHECK(files_with_rows(c) == "a.py | a.py | a.py");
  }
}
