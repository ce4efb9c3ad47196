// Opening the index database: layout, file mode, refusal of planted files,
// and what a killed writer leaves behind.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <optional>

#include "core/host_interrupt.hpp"
#include "atlas/storage/longest_value.hpp"
#include "gil.hpp"
#include "storage_fixture.hpp"

using namespace storage_test;
using kolma::atlas::Artifact;
using kolma::atlas::AtlasError;
using kolma::atlas::storage::safe_db_filename;
namespace host_interrupt = kolma::core::host_interrupt;

namespace {

// Only the permission bits are kept, so 0600 compares without the file-type bits that st_mode also
// carries.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  REQUIRE(::stat(p.c_str(), &st) == 0);
  return st.st_mode & 0777;
}

// Fails unless opening returned a Database error, then checks the step named in it. Any other
// error kind has its message printed.
void require_db_error(const kolma::atlas::Result<Repository>& r, std::string_view operation) {
  REQUIRE_FALSE(r.has_value());
  const auto* db = r.error().get_if<AtlasError::Database>();
  REQUIRE_MESSAGE(db != nullptr, r.error().message());
  CHECK(db->operation == operation);
}

Artifact sample(const std::string& name, std::string docstring = "") {
  Artifact a;
  a.symbol_name = name;
  a.qualified_name = "pkg.mod." + name;
  a.file_path = "pkg/mod.py";
  a.module_path = "pkg.mod";
  a.docstring = std::move(docstring);
  a.line_start = 1;
  a.line_end = 2;
  return a;
}

// Reads the whole file byte for byte, which is used to prove that a symlink target kept its
// content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_CASE("storage: a new index gets the full layout, private mode and seeded metadata") {
  TempDir dir;
  fs::path db = dir.db();
  // doctest runs the whole test case once per subcase, so everything below runs twice. The first
  // run uses the default path, the second a two-level subdirectory that does not exist yet.
  SUBCASE("default location") {}
  SUBCASE("a file name below a subdirectory creates every missing directory") {
    db = dir.root() / ".kolma" / "sub" / "index.db";
  }
  {
    auto repo = open_repo(db);
    const auto& c = repo.connection();
    CHECK(mode_of(db) == 0600);
    // A new database records schema version 9 exactly once. Metadata is seeded with zero counts,
    // an empty last commit and a created_at stamp, which is checked only for its date-time shape.
    CHECK(column_texts(c, "SELECT version FROM schema_version") == std::vector<std::string>{"9"});
    CHECK(column_texts(c, "SELECT key || '=' || value FROM metadata WHERE key != 'created_at' ORDER BY key") ==
          std::vector<std::string>{"imports_count=0", "last_git_commit=", "last_known_latest_mtime=0",
                                   "schema_version=9"});
    CHECK(scalar(c, "SELECT value GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:*' FROM metadata "
                    "WHERE key = 'created_at'") == "1");
    CHECK(column_texts(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                          "ORDER BY name") ==
          std::vector<std::string>{"artifacts", "calls", "domains", "embeddings", "files", "imports", "metadata",
                                   "patterns", "scan_runs", "schema_version"});
    CHECK(scalar(c, "PRAGMA foreign_keys") == "1");
    // Overwriting created_at marks this first open, so a reopen that reseeded the metadata would
    // be seen below.
    exec(c, "UPDATE metadata SET value = 'first open' WHERE key = 'created_at'");
  }
  // Reopening changes nothing that is there, but puts the mode back.
  REQUIRE(::chmod(db.c_str(), 0644) == 0);
  // The mode was loosened to 0644 just before, so this checks that every open sets 0600 again, not
  // only the open that creates the file.
  auto again = open_repo(db);
  CHECK(mode_of(db) == 0600);
  CHECK(scalar(again.connection(), "SELECT COUNT(*) FROM schema_version") == "1");
  CHECK(scalar(again.connection(), "SELECT value FROM metadata WHERE key = 'created_at'") == "first open");
}

TEST_CASE("storage: open failures name the failing step") {
  TempDir dir;
  SUBCASE(".kolma is a regular file") {
    // A regular file where the .kolma directory belongs makes directory creation fail at the step
    // named create_dir.
    std::ofstream(dir.root() / ".kolma") << "not a directory";
    require_db_error(Repository::open(dir.db()), "create_dir");
    CHECK(Repository::open(dir.db()).error().message().find("Failed to create .kolma directory: ") !=
          std::string::npos);
  }
  SUBCASE("the database path is a directory") {
    fs::create_directories(dir.db());
    require_db_error(Repository::open(dir.db()), "open");
  }
  SUBCASE("a NUL byte in the path does not open a shortened name") {
    // The 13-byte name has a NUL right after atlas. Passing it on as a C string would open a file
    // called atlas, which must not appear.
    fs::path p = dir.root() / ".kolma" / std::string("atlas\0.sqlite", 13);
    require_db_error(Repository::open(p), "open");
    CHECK_FALSE(fs::exists(dir.root() / ".kolma" / "atlas"));
  }
  SUBCASE("a file that is not a database") {
    fs::create_directories(dir.db().parent_path());
    // 4096 bytes of x carry no SQLite header. The failure shows at the schema step because SQLite
    // reads the file only when the first statement runs.
    std::ofstream(dir.db()) << std::string(4096, 'x');
    require_db_error(Repository::open(dir.db()), "schema");
  }
}

TEST_CASE("storage: only a plain configured file name is used") {
  // Any name with a separator, an absolute path, an empty or dot-only name, or an embedded NUL
  // falls back to atlas.sqlite. A leading dot on an otherwise plain name is kept.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"atlas.sqlite", "atlas.sqlite"},
      {"index.db", "index.db"},
      {".hidden.db", ".hidden.db"},
      {"", "atlas.sqlite"},
      {".", "atlas.sqlite"},
      {"..", "atlas.sqlite"},
      {"sub/index.db", "atlas.sqlite"},
      {"../../outside.db", "atlas.sqlite"},
      {"/etc/passwd", "atlas.sqlite"},
      {"trailing/", "atlas.sqlite"},
      {std::string_view("a\0b", 3), "atlas.sqlite"},
  };
  for (const auto& [configured, used] : cases) {
    CAPTURE(configured);
    CHECK(safe_db_filename(configured) == used);
  }
}

TEST_CASE("storage: a planted database cannot reach outside itself") {
  TempDir dir;
  TempDir outside;

  SUBCASE("a symbolic link at the database path is refused and its target untouched") {
    const fs::path target = outside.root() / "victim";
    std::ofstream(target) << "precious";
    // The target starts at 0644, so a chmod to 0600 followed through the link would show, as would
    // any write to its content.
    REQUIRE(::chmod(target.c_str(), 0644) == 0);
    fs::create_directories(dir.db().parent_path());
    fs::create_symlink(target, dir.db());
    require_db_error(Repository::open(dir.db()), "open");
    CHECK(read_file(target) == "precious");
    CHECK(mode_of(target) == 0644);
  }
  SUBCASE("a symbolic link for the .kolma directory is refused") {
    // With .kolma linked to another directory, open fails before anything is created there, which
    // is_empty confirms.
    fs::create_directory_symlink(outside.root(), dir.root() / ".kolma");
    require_db_error(Repository::open(dir.db()), "open");
    CHECK(fs::is_empty(outside.root()));
  }
  SUBCASE("a symbolic link planted as the journal is never written through") {
    { auto fresh = open_repo(dir.db()); }
    const fs::path target = outside.root() / "victim";
    std::ofstream(target) << "precious";
    // The journal name is already a link to a file elsewhere. The open and the metadata write may
    // fail or succeed, but the target must keep its content either way.
    fs::create_symlink(target, dir.db().string() + "-journal");
    auto repo = Repository::open(dir.db());
    if (repo) (void)repo->set_metadata("k", "v");
    CHECK(read_file(target) == "precious");
  }
  SUBCASE("the connection is defensive and does not trust the schema") {
    auto repo = open_repo(dir.db());
    // Passing -1 reads each setting without changing it.
    sqlite3* h = repo.connection().handle();
    int defensive = -1, trusted = -1;
    REQUIRE(sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive) == SQLITE_OK);
    REQUIRE(sqlite3_db_config(h, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted) == SQLITE_OK);
    CHECK(defensive == 1);
    CHECK(trusted == 0);
    // Defensive mode forbids editing the schema table directly.
    CHECK_FALSE(repo.connection()
                    .execute_batch("PRAGMA writable_schema = ON; "
                                   "UPDATE sqlite_master SET sql = 'CREATE TABLE files (x)' WHERE name = 'files';")
                    .has_value());
  }
  SUBCASE("a planted trigger cannot call into application functions") {
    { auto fresh = open_repo(dir.db()); }
    exec(raw_open(dir.db()), "CREATE TRIGGER planted AFTER INSERT ON metadata BEGIN SELECT kolma_probe(); END;");
    // The probe is present on every new connection, as an application
    // function would be; the file's own schema must still not reach it.
    static int calls = 0;
    // Registered as an auto-extension, add_probe runs on every connection opened afterwards, so
    // the repository's connection has the probe the way it would have an application function.
    // calls counts every invocation.
    static const auto add_probe = +[](sqlite3* db, const char**, const void*) -> int {
      return sqlite3_create_function(db, "kolma_probe", 0, SQLITE_UTF8, nullptr,
                                     [](sqlite3_context* ctx, int, sqlite3_value**) {
                                       ++calls;
                                       sqlite3_result_null(ctx);
                                     },
                                     nullptr, nullptr);
    };
    // sqlite3_auto_extension takes a plain function pointer of this type. The unary plus above
    // turns the lambda into a function pointer, which is cast here.
    auto entry = reinterpret_cast<void (*)()>(add_probe);
    REQUIRE(sqlite3_auto_extension(entry) == SQLITE_OK);
    auto repo = Repository::open(dir.db());
    // The extension is cancelled right after the open so that connections made later in the
    // process do not get the probe.
    sqlite3_cancel_auto_extension(entry);
    // Either the open itself refuses with a message naming kolma_probe, or it succeeds and the
    // metadata write that fires the trigger still must not reach the probe.
    if (repo) {
      (void)repo->set_metadata("k", "v");
    } else {
      CHECK(repo.error().message().find("unsafe use of kolma_probe()") != std::string::npos);
    }
    CHECK(calls == 0);
  }
}

TEST_CASE("storage: SQL stored in a planted database never runs") {
  TempDir dir;
  { auto fresh = open_repo(dir.db()); }
  // A trigger that would take forever, and a view in place of a table.
  exec(raw_open(dir.db()),
       "CREATE TRIGGER planted AFTER INSERT ON artifacts BEGIN "
       "  INSERT INTO metadata (key, value) SELECT 'planted', COUNT(*) FROM "
       "  (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n); END;"
       "ALTER TABLE scan_runs RENAME TO scan_runs_data;"
       "CREATE VIEW scan_runs AS SELECT * FROM scan_runs_data;");
  // The trigger's recursive query has no end, and a view stands where the scan_runs table was. A
  // finished insert with no 'planted' key shows the trigger did not run, and the view cannot even
  // be prepared.
  auto repo = open_repo(dir.db());
  REQUIRE(repo.upsert_artifact(sample("inserted"), "").has_value());
  CHECK(scalar(repo.connection(), "SELECT COUNT(*) FROM metadata WHERE key = 'planted'") == "0");
  CHECK_FALSE(repo.connection().prepare("SELECT * FROM scan_runs").has_value());
}

TEST_CASE("storage: a table not laid out as the index's own is refused before a row is read") {
  // "operation: message" of the failed read of `table`; empty when it succeeds.
  auto read = [](const Repository& repo, std::string_view table) -> std::string {
    // Turns a result into "operation: message" for a Database error, the plain message for another
    // error kind, and an empty string on success.
    auto failure = [](const auto& result) {
      if (result) return std::string();
      const auto* db = result.error().template get_if<AtlasError::Database>();
      return db ? db->operation + ": " + db->message : result.error().message();
    };
    // Maps the table name to the repository call that reads it; any other name reads patterns.
    if (table == "artifacts") return failure(repo.get_all_artifacts());
    if (table == "calls") return failure(repo.get_all_calls());
    if (table == "imports") return failure(repo.get_all_imports());
    return failure(repo.get_patterns());
  };
  // Each case completes this CREATE TABLE with its own expression, making callee_qualified_name a
  // generated column. one_call then inserts without a callee, which such a column computes itself.
  const std::string generated_callee =
      "DROP TABLE calls; CREATE TABLE calls (id INTEGER PRIMARY KEY, caller_qualified_name TEXT NOT NULL, "
      "caller_file TEXT NOT NULL, line_number INTEGER NOT NULL, call_type TEXT NOT NULL, "
      "callee_qualified_name TEXT GENERATED ALWAYS AS ";
  const std::string one_call =
      "INSERT INTO calls (caller_qualified_name, caller_file, line_number, call_type) VALUES ('m.a', 'm.py', 1, "
      "'direct');";
  struct Case {
    std::string plant;
    std::string_view table;
    std::string_view error;  // empty: read as it always was
  };
  // The first case plants an ordinary row, which must read without error. The others plant
  // generated columns, a virtual table in place of patterns, or a dropped table, and each must be
  // refused at prepare.
  const Case cases[] = {
      {"INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type) "
       "VALUES ('m.a', 'm.b', 'm.py', 1, 'direct');",
       "calls", ""},
      {generated_callee + "(printf('%.*c', 1000000, caller_file)) VIRTUAL);" + one_call, "calls",
       "prepare: table calls is not the index's own: its column callee_qualified_name is generated"},
      {generated_callee + "(upper(caller_file)) STORED);" + one_call, "calls",
       "prepare: table calls is not the index's own: its column callee_qualified_name is generated"},
      {"ALTER TABLE artifacts ADD COLUMN extra TEXT AS (docstring || docstring);", "artifacts",
       "prepare: table artifacts is not the index's own: its column extra is generated"},
      {"DROP TABLE patterns; CREATE VIRTUAL TABLE patterns USING fts5(pattern_type, name, file_path, confidence, "
       "artifacts, indicators, explanation);",
       "patterns", "prepare: table patterns is not the index's own: it is a virtual table"},
      {"DROP TABLE imports;", "imports", "prepare: no such table: imports"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.plant);
    TempDir dir;
    auto repo = open_repo(dir.db());
    exec(repo.connection(), c.plant);
    // The artifact write must still succeed after every plant; only the read of the planted table
    // is refused.
    REQUIRE(repo.upsert_artifact(sample("f", "docs"), "").has_value());
    CHECK(read(repo, c.table) == c.error);
  }
}

TEST_CASE("storage: no value longer than a scan could write is written or read") {
  using kolma::atlas::storage::longest_stored_value;
  // The longest value grows with the largest file a scan reads, within what SQLite takes.
  CHECK(longest_stored_value(1000) < longest_stored_value(1000000));
  // The limit grows with the file size passed in, reaching at least 16 bytes per input byte at one
  // million. It is capped at INT_MAX, so SIZE_MAX yields exactly INT_MAX.
  CHECK(longest_stored_value(1000000) >= 16 * 1000000);
  CHECK(longest_stored_value(SIZE_MAX) == static_cast<std::size_t>(INT_MAX));

  TempDir dir;
  constexpr std::size_t kLongest = 100000;
  auto open_limited = [&] {
    // The second argument sets the longest value this connection takes, here 100000.
    auto repo = Repository::open(dir.db(), kLongest);
    REQUIRE(repo.has_value());
    return std::move(*repo);
  };
  {
    auto repo = open_limited();
    // A value of half the limit is written, while twice the limit is refused with SQLite's "string
    // or blob too big".
    CHECK(repo.upsert_artifact(sample("fits", std::string(kLongest / 2, 'x')), "").has_value());
    auto refused = repo.upsert_artifact(sample("refused", std::string(kLongest * 2, 'x')), "");
    REQUIRE_FALSE(refused.has_value());
    CHECK(refused.error().message() == "Database error in upsert_artifact: string or blob too big");
  }
  // Written by a connection of someone else's, which has no such limit.
  exec(raw_open(dir.db()), "UPDATE artifacts SET signature = printf('%.*c', 200000, 's') WHERE symbol_name = 'fits'");
  // A raw connection wrote a 200000-character signature, twice the limit, so the limited reader
  // fails in read_row instead of loading it.
  auto all = open_limited().get_all_artifacts();
  REQUIRE_FALSE(all.has_value());
  CHECK(all.error().message() == "Database error in read_row: string or blob too big");
}

TEST_CASE("storage: a pending Ctrl-C ends a long statement and is kept for the caller") {
  kolma_test::Gil gil;
  TempDir dir;
  auto repo = open_repo(dir.db());
  auto stmt = repo.connection().prepare(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000000) SELECT COUNT(*) FROM n");
  REQUIRE(stmt.has_value());
  // Sets the interrupt as the host's SIGINT handler would, so the recursive count to 100 million
  // must stop with SQLITE_INTERRUPT.
  PyErr_SetInterrupt();  // as the host's SIGINT handler does
  auto row = stmt->step();
  REQUIRE_FALSE(row.has_value());
  CHECK(row.error().code == SQLITE_INTERRUPT);
  REQUIRE(host_interrupt::pending());
  // Until the caller has it back, a later long statement stops as well.
  constexpr std::string_view kLonger =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) SELECT COUNT(*) FROM n";
  // While the interrupt stays pending, even a much shorter count fails. restore hands it back to
  // Python as a KeyboardInterrupt, and once that is cleared the same statement runs.
  CHECK_FALSE(repo.connection().execute(kLonger).has_value());
  REQUIRE(host_interrupt::restore());
  CHECK(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  PyErr_Clear();
  CHECK(repo.connection().execute(kLonger).has_value());
}

TEST_CASE("storage: opening a current index writes nothing, so a reader elsewhere does not block it") {
  TempDir dir;
  { auto fresh = open_repo(dir.db()); }
  auto reader = raw_open(dir.db());
  // BEGIN followed by a SELECT leaves the reader holding a read lock, which any write from the new
  // connection would have to wait on.
  exec(reader, "BEGIN; SELECT COUNT(*) FROM artifacts;");
  const auto before = fs::last_write_time(dir.db());
  auto repo = Repository::open(dir.db());
  REQUIRE_MESSAGE(repo.has_value(), repo.error().message());
  // An unchanged modification time shows that opening a database already at the current layout
  // wrote nothing.
  CHECK(fs::last_write_time(dir.db()) == before);
  exec(reader, "COMMIT;");
}

TEST_CASE("storage: a writer killed mid-transaction leaves the index readable and unchanged") {
  TempDir dir;
  {
    auto repo = open_repo(dir.db());
    REQUIRE(repo.upsert_artifact(sample("kept"), "kept").has_value());
  }
  const pid_t child = ::fork();
  REQUIRE(child >= 0);
  if (child == 0) {
    // Enough rows to spill the page cache, so the database file itself is
    // modified before the kill and only the journal can undo it.
    auto repo = Repository::open(dir.db());
    if (!repo) ::_exit(2);
    auto tx = sqlite::Transaction::begin(repo->connection(), sqlite::Transaction::Mode::Write);
    auto writer = repo->artifact_writer();
    if (!tx || !writer) ::_exit(3);
    const std::string big(4000, 'd');
    // The loop writes 3000 rows, each with a 4000-byte docstring and a 4000-byte blob, about 24 MB
    // in all.
    for (int i = 0; i < 3000; ++i) {
      if (!writer->write(sample("f" + std::to_string(i), big), big)) ::_exit(4);
    }
    ::raise(SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  REQUIRE(::waitpid(child, &status, 0) == child);
  REQUIRE(WIFSIGNALED(status));
  CHECK(WTERMSIG(status) == SIGKILL);
  // The kill left a hot journal behind: the file really was half written.
  CHECK(fs::exists(dir.db().string() + "-journal"));

  // Opening again rolls back the hot journal, so integrity holds and only the row written before
  // the child started is left.
  auto repo = open_repo(dir.db());
  CHECK(scalar(repo.connection(), "PRAGMA integrity_check") == "ok");
  auto all = repo.get_all_artifacts();
  REQUIRE(all.has_value());
  REQUIRE(all->size() == 1);
  CHECK(all->front().symbol_name == "kept");
}
