// A connection reaches the files beside its database through the directory
// it opened it in: once the database is deleted or replaced, a new index at
// the same path keeps its journal, whatever the old connection does.
#include <doctest/doctest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "atlas/storage/pinned_directory_vfs.hpp"
#include "storage_fixture.hpp"

namespace {

using namespace storage_test;

// Another program's connection, through SQLite's own file layer.
class PlainConnection {
 public:
  explicit PlainConnection(const fs::path& path) {
    REQUIRE(sqlite3_open(path.c_str(), &db_) == SQLITE_OK);
    sqlite3_busy_timeout(db_, 0);
  }
  ~PlainConnection() { sqlite3_close(db_); }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;
  int run(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path journal_of(const fs::path& db) { return db.string() + "-journal"; }

// Another index, with one row `value` in t, renamed over `db`: a restored
// backup, rsync, a checkout of a committed index.
void rename_another_index_over(const fs::path& db, const std::string& value) {
  const fs::path incoming = db.parent_path() / "incoming.sqlite";
  {
    PlainConnection builder(incoming);
    REQUIRE(builder.run(("CREATE TABLE t(x); INSERT INTO t VALUES ('" + value + "')").c_str()) == SQLITE_OK);
  }
  fs::rename(incoming, db);
}

// A write left in the middle of a transaction that has outgrown its page
// cache: its journal is synced, marked valid, and what it holds is all that
// can undo the pages already written to the database file.
constexpr const char* kWritePastTheCache =
    "PRAGMA cache_size = 2; BEGIN IMMEDIATE; "
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
    "INSERT INTO t SELECT 'pending' || printf('%.2000c', 'x') FROM n";

// Another index's writer, so left.
void write_past_the_cache(PlainConnection& other) { REQUIRE(other.run(kWritePastTheCache) == SQLITE_OK); }

// Another writer's journal, made at a journal's name in the moment between
// SQLite's close of that journal and its delete of it, on the inode the
// closed journal had if the file system gives it again (ext4 gives a new file
// the lowest free inode of its group, often the one just freed).
struct AnotherJournal {
  fs::path name;
  ino_t freed = 0;
  bool reused = false;
};
AnotherJournal g_another_journal;

void make_another_journal(const char*) {
  sqlite::set_before_delete_hook(nullptr);
  AnotherJournal& another = g_another_journal;
  std::vector<fs::path> candidates;
  for (int i = 0; i < 16 && !another.reused; ++i) {
    candidates.push_back(another.name.parent_path() / ("another-" + std::to_string(i)));
    std::ofstream(candidates.back()) << "another writer's journal";
    struct stat st {};
    another.reused = ::stat(candidates.back().c_str(), &st) == 0 && st.st_ino == another.freed;
  }
  fs::rename(candidates.back(), another.name);
  candidates.pop_back();
  for (const fs::path& candidate : candidates) fs::remove(candidate);
}

}  // namespace

TEST_CASE("storage: a commit into a deleted index leaves the new index's journal alone") {
  TempDir dir;
  auto conn = raw_open(dir.db());
  exec(conn, "CREATE TABLE t(x)");
  exec(conn, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('old')");
  REQUIRE(fs::exists(journal_of(dir.db())));

  // `rm -rf .kolma` while the write is under way; another process starts anew.
  fs::remove_all(dir.db().parent_path());
  fs::create_directories(dir.db().parent_path());
  PlainConnection other(dir.db());
  REQUIRE(other.run("CREATE TABLE t(x); INSERT INTO t VALUES ('committed')") == SQLITE_OK);
  write_past_the_cache(other);
  const std::string journal = bytes_of(journal_of(dir.db()));
  REQUIRE(!journal.empty());

  // The old writer loses only its own work, into the file it opened.
  (void)conn.execute("COMMIT");
  CHECK(bytes_of(journal_of(dir.db())) == journal);
  CHECK(other.run("COMMIT") == SQLITE_OK);
}

TEST_CASE("storage: a connection whose database was replaced neither opens nor replays the new one's journal") {
  TempDir dir;
  auto conn = raw_open(dir.db());
  exec(conn, "CREATE TABLE t(x); INSERT INTO t VALUES ('mine')");

  // Another file renamed over the path (a restored backup), being written.
  rename_another_index_over(dir.db(), "committed");
  PlainConnection other(dir.db());
  write_past_the_cache(other);
  const std::string journal = bytes_of(journal_of(dir.db()));
  REQUIRE(!journal.empty());

  SUBCASE("a read answers from its own file") {
    // SQLite would take the other's journal for a hot journal of its own
    // database, play it back into it and delete it.
    CHECK(scalar(conn, "SELECT group_concat(x) FROM t") == "mine");
  }
  SUBCASE("a write fails without touching the journal at the name") {
    CHECK(!conn.execute("INSERT INTO t VALUES ('lost')").has_value());
  }
  CHECK(bytes_of(journal_of(dir.db())) == journal);
  REQUIRE(other.run("COMMIT") == SQLITE_OK);
  auto fresh = raw_open(dir.db());
  CHECK(scalar(fresh, "PRAGMA integrity_check") == "ok");
  CHECK(scalar(fresh, "SELECT count(*) FROM t") == "201");
}

TEST_CASE("storage: a commit after the database was replaced removes the journal it wrote, and only it") {
  TempDir dir;
  auto conn = raw_open(dir.db());
  exec(conn, "CREATE TABLE t(x); INSERT INTO t VALUES ('mine')");
  exec(conn, kWritePastTheCache);
  REQUIRE(fs::exists(journal_of(dir.db())));

  // A backup restored over the path while the write is under way.
  rename_another_index_over(dir.db(), "restored");
  CHECK(conn.file_moved());

  // Left at the name, the finished journal would be played back into the
  // restored file by its next reader.
  CHECK(conn.execute("COMMIT").has_value());
  CHECK(!fs::exists(journal_of(dir.db())));
  auto fresh = raw_open(dir.db());
  CHECK(scalar(fresh, "PRAGMA integrity_check") == "ok");
  CHECK(scalar(fresh, "SELECT group_concat(x) FROM t") == "restored");
}

TEST_CASE("storage: a journal that took the inode of the connection's removed journal is not taken for its own") {
  TempDir dir;
  auto conn = raw_open(dir.db());
  exec(conn, "CREATE TABLE t(x); INSERT INTO t VALUES ('mine')");
  exec(conn, kWritePastTheCache);
  struct stat journal {};
  REQUIRE(::stat(journal_of(dir.db()).c_str(), &journal) == 0);

  // A backup restored over the path and the journal beside it removed, while
  // the write is under way; another writer of the restored index makes its
  // own journal while this one ends.
  rename_another_index_over(dir.db(), "restored");
  fs::remove(journal_of(dir.db()));
  g_another_journal = {journal_of(dir.db()), journal.st_ino, false};
  sqlite::set_before_delete_hook(make_another_journal);
  const bool committed = conn.execute("COMMIT").has_value();
  sqlite::set_before_delete_hook(nullptr);
  CHECK(committed);
  INFO("the other journal " << std::string(g_another_journal.reused ? "took" : "did not take") << " the freed inode");
  CHECK(bytes_of(journal_of(dir.db())) == "another writer's journal");
}

TEST_CASE("storage: the journal of a live writer is not played back into a file renamed over its database") {
  TempDir dir;
  auto writer = raw_open(dir.db());
  exec(writer, "CREATE TABLE t(x); INSERT INTO t VALUES ('mine')");
  exec(writer, kWritePastTheCache);

  // A backup restored over the path while the write is under way: the
  // journal lies beside a file no connection holds.
  rename_another_index_over(dir.db(), "restored");
  const std::string journal = bytes_of(journal_of(dir.db()));
  auto other = raw_open(dir.db());
  std::string written;
  SUBCASE("a read answers from the file at the path") {
    CHECK(scalar(other, "SELECT group_concat(x) FROM t") == "restored");
    CHECK(bytes_of(journal_of(dir.db())) == journal);
    CHECK(writer.execute("COMMIT").has_value());
  }
  SUBCASE("a write waits until that writer has removed its journal") {
    bool committed = false;
    std::thread ends([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      committed = writer.execute("COMMIT").has_value();
    });
    const auto wrote = other.execute("INSERT INTO t VALUES ('new')");
    ends.join();
    CHECK(committed);
    CHECK(wrote.has_value());
    written = ",new";
  }
  CHECK(!fs::exists(journal_of(dir.db())));
  auto fresh = raw_open(dir.db());
  CHECK(scalar(fresh, "PRAGMA integrity_check") == "ok");
  CHECK(scalar(fresh, "SELECT group_concat(x) FROM t") == "restored" + written);
}

TEST_CASE("storage: a writer killed while a child it forked lives on leaves a journal that undoes its write") {
  TempDir dir;
  exec(raw_open(dir.db()), "CREATE TABLE t(x); INSERT INTO t VALUES ('kept')");
  int child_waits[2];
  int child_runs[2];
  REQUIRE(::pipe(child_waits) == 0);
  REQUIRE(::pipe(child_runs) == 0);
  const pid_t writer = ::fork();
  REQUIRE(writer >= 0);
  if (writer == 0) {
    auto conn = sqlite::Connection::open(dir.db());
    if (!conn || !conn->execute_batch(kWritePastTheCache)) ::_exit(2);
    // A child forked mid-write (a worker pool, say) outlives the writer.
    if (::fork() == 0) {
      char byte = 0;
      ::close(child_waits[1]);
      // Running: what a fork does in the child is done, as it would long be
      // done in a child a real writer forked.
      (void)::write(child_runs[1], &byte, 1);
      (void)::read(child_waits[0], &byte, 1);
      ::_exit(0);
    }
    ::raise(SIGKILL);
    ::_exit(3);
  }
  ::close(child_waits[0]);
  ::close(child_runs[1]);
  int status = 0;
  REQUIRE(::waitpid(writer, &status, 0) == writer);
  CHECK((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL));
  char byte = 0;
  REQUIRE(::read(child_runs[0], &byte, 1) == 1);
  ::close(child_runs[0]);
  REQUIRE(fs::exists(journal_of(dir.db())));

  // The child holds the writer's descriptors, but not its journal's lock:
  // the next read plays the journal back, and removes it.
  auto conn = raw_open(dir.db());
  CHECK(scalar(conn, "SELECT group_concat(x) FROM t") == "kept");
  CHECK(!fs::exists(journal_of(dir.db())));
  CHECK(scalar(conn, "PRAGMA integrity_check") == "ok");
  ::close(child_waits[1]);  // the child ends
}

TEST_CASE("storage: a writer whose write failed mid-way leaves its journal to be played back while it lives on") {
  TempDir dir;
  exec(raw_open(dir.db()), "CREATE TABLE t(x); INSERT INTO t VALUES ('kept')");
  int failed[2];
  int finish[2];
  REQUIRE(::pipe(failed) == 0);
  REQUIRE(::pipe(finish) == 0);
  const pid_t writer = ::fork();
  REQUIRE(writer >= 0);
  if (writer == 0) {
    ::close(finish[1]);
    // The database may not grow past 64 KiB: the write fails with an I/O
    // error once its pages go to the file, after its journal is synced.
    ::signal(SIGXFSZ, SIG_IGN);
    auto conn = sqlite::Connection::open(dir.db());
    struct rlimit limit {};
    if (!conn || ::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    limit.rlim_cur = 64 * 1024;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto wrote = conn->execute_batch(kWritePastTheCache);
    const int code = wrote ? SQLITE_OK : wrote.error().code & 0xff;
    (void)::write(failed[1], &code, sizeof code);
    char byte = 0;
    (void)::read(finish[0], &byte, 1);  // the connection stays open until then
    ::_exit(0);
  }
  ::close(failed[1]);
  ::close(finish[0]);
  int code = -1;
  CHECK(::read(failed[0], &code, sizeof code) == static_cast<ssize_t>(sizeof code));
  CHECK(code == SQLITE_IOERR);
  CHECK(fs::exists(journal_of(dir.db())));

  // SQLite left the journal for the next reader to play back, and let go of
  // the database; so does the layer of the journal.
  auto conn = raw_open(dir.db());
  CHECK(scalar(conn, "SELECT group_concat(x) FROM t") == "kept");
  CHECK(!fs::exists(journal_of(dir.db())));
  CHECK(scalar(conn, "PRAGMA integrity_check") == "ok");
  ::close(finish[1]);
  ::close(failed[0]);
  int status = 0;
  CHECK(::waitpid(writer, &status, 0) == writer);
}

TEST_CASE("storage: a database is moved once its directory is renamed away, and the copy is left as it was") {
  TempDir dir;
  auto conn = raw_open(dir.db());
  exec(conn, "CREATE TABLE t(x); INSERT INTO t VALUES ('mine')");
  CHECK(!conn.file_moved());

  const fs::path away = dir.root() / ".kolma.old";
  fs::rename(dir.db().parent_path(), away);
  CHECK(conn.file_moved());
  SUBCASE("with nothing at the path") {}
  SUBCASE("with a new index at the path") { raw_open(dir.db()); }
  SUBCASE("with a link to the copy at the path") { fs::create_directory_symlink(away, dir.db().parent_path()); }
  CHECK(conn.file_moved());
  // The copy moved away is no longer this connection's to write.
  CHECK(!conn.execute("INSERT INTO t VALUES ('lost')").has_value());
  auto copy = raw_open(away / "atlas.sqlite");
  CHECK(scalar(copy, "SELECT group_concat(x) FROM t") == "mine");
  CHECK(!fs::exists(journal_of(away / "atlas.sqlite")));
}

TEST_CASE("storage: an open that fails for want of descriptors leaves none open") {
  TempDir dir;
  raw_open(dir.db());
  struct rlimit saved {};
  REQUIRE(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
  const int lowest_free = ::dup(0);
  REQUIRE(lowest_free >= 0);
  ::close(lowest_free);

  // One descriptor to spare: the directory takes it, the database finds none.
  struct rlimit one_free = saved;
  one_free.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
  REQUIRE(::setrlimit(RLIMIT_NOFILE, &one_free) == 0);
  int failures = 0;
  for (int i = 0; i < 3; ++i) failures += sqlite::Connection::open(dir.db()).has_value() ? 0 : 1;
  const int spare = ::dup(0);
  REQUIRE(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
  CHECK(failures == 3);
  CHECK(spare == lowest_free);
  if (spare >= 0) ::close(spare);
}
