/*
 * Runs Atlas::scan end to end on temporary projects. Each test writes Python files, opens an Atlas
 * at the project root, scans while holding engine_test::Gil, and then reads the result back
 * through the repository or raw SQL. The cases cover counts and stored artifacts, rescans that
 * replace earlier state, rollback after a refused write or a killed process, git commit and branch
 * read without executing a git found on PATH, and a scan that yields to an index written by a
 * later reading. The helpers key stored artifacts by qualified name and return one column value as
 * text.
 */
#include <doctest/doctest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "atlas/atlas.hpp"
#include "engine_fixture.hpp"
#include "refused_rows.hpp"

using namespace kolma::atlas;
namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// get_current_user depends on oauth2_scheme and get_db and raises HTTPException. Endpoints that
// depend on it are expected to inherit that chain and an auth_enforced_by tag. oauth2_scheme is
// never defined here, yet the test still counts this file as parsed.
constexpr const char* kDeps = R"(from fastapi import Depends, HTTPException


def get_db():
    return None


def get_current_user(token: str = Depends(oauth2_scheme), db=Depends(get_db)):
    if not token:
        raise HTTPException(status_code=401)
    return token
)";

// The router has the prefix "/users", one Depends endpoint and one Security endpoint. The module
// also has a relative import, a standard-library import, and two classes that each define
// __init__, so same-named methods must be stored apart.
constexpr const char* kUsers = R"(from fastapi import APIRouter, Depends, Security
from app.deps import get_current_user, oauth2_scheme
from . import helpers
import os

router = APIRouter(prefix="/users")


@router.get("/me")
def me(user=Depends(get_current_user)):
    return user


@router.post("/tokens")
async def create(token: str = Security(oauth2_scheme)):
    return token


class Service:
    def __init__(self):
        self.ready = True

    def save(self):
        return helpers.store(self)


class Other:
    def __init__(self):
        self.ready = False
)";

// Every stored artifact keyed by qualified name, in sorted order. emplace keeps the first of any
// duplicate name.
std::map<std::string, Artifact> stored_by_name(const Atlas& atlas) {
  auto all = atlas.repository().get_all_artifacts();
  REQUIRE(all.has_value());
  std::map<std::string, Artifact> out;
  for (auto& a : *all) out.emplace(a.qualified_name, std::move(a));
  return out;
}

// The distinct relative file paths that own at least one artifact, sorted and deduplicated. A file
// with no artifacts does not appear.
Strings stored_files(const Atlas& atlas) {
  Strings files;
  for (const auto& [name, a] : stored_by_name(atlas)) files.push_back(a.file_path.string());
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

// Returns the first column of the first row: "NULL" for SQL null, decimal digits for an integer,
// and the text otherwise. A query that yields no row fails the test.
std::string single_text(const Atlas& atlas, const std::string& sql) {
  auto stmt = atlas.repository().connection().prepare(sql);
  REQUIRE(stmt.has_value());
  auto row = stmt->step();
  REQUIRE(row.has_value());
  REQUIRE(*row);
  if (stmt->column_type(0) == sqlite::ColumnType::Null) return "NULL";
  if (stmt->column_type(0) == sqlite::ColumnType::Integer) return std::to_string(*stmt->column_int64(0));
  auto text = stmt->column_text(0);
  REQUIRE(text.has_value());
  return *text;
}

Atlas open_atlas(const engine_test::TempProject& project) {
  auto atlas = Atlas::create(project.root());
  REQUIRE(atlas.has_value());
  return std::move(*atlas);
}

}  // namespace

TEST_CASE("engine scan: a FastAPI project is indexed with chains, auth tags, imports and calls") {
  engine_test::Gil gil;
  engine_test::TempProject project;
  project.write("app/__init__.py", "");
  project.write("app/deps.py", kDeps);
  project.write("app/routes/users.py", kUsers);
  project.write("app/routes/helpers.py", "def store(x):\n    return x\n");
  project.write("app/broken.py", "def broken(:\n");
  project.write("secrets/keys.py", "KEY = 1\n");
  project.write("build/gen.py", "def generated():\n    pass\n");

  Atlas atlas = open_atlas(project);
  auto result = atlas.scan();
  REQUIRE(result.has_value());

  CHECK(result->files_scanned == 5);
  CHECK(result->files_parsed == 4);
  CHECK(result->files_failed == 1);
  CHECK(result->files_skipped == 0);
  CHECK(result->files_cached == 0);
  REQUIRE(result->failed_files.size() == 1);
  const FileRecord& failed = result->failed_files[0];
  CHECK(failed.path == project.root() / "app/broken.py");
  CHECK(failed.parse_status == 1);
  CHECK(failed.hash.empty());
  REQUIRE(failed.error_message.has_value());
  CHECK(failed.error_message->find("broken.py") != std::string::npos);

  // Functions are get_db, get_current_user and store. Endpoints are me and create. Classes are
  // Service and Other. Methods are the two __init__ and save, for ten in all.
  const std::unordered_map<std::string, size_t> kinds = {
      {"function", 3}, {"endpoint", 2}, {"class", 2}, {"method", 3}};
  CHECK(result->artifacts_by_kind == kinds);
  CHECK(result->artifacts_found == 10);

  auto rows = stored_by_name(atlas);
  CHECK(rows.size() == 10);
  // Same-named methods of different classes are separate rows.
  CHECK(rows.contains("app.routes.users.Service.__init__"));
  CHECK(rows.contains("app.routes.users.Other.__init__"));
  CHECK(rows.at("app.routes.users.Other.__init__").symbol_name == "__init__");

  const Artifact& me = rows.at("app.routes.users.me");
  CHECK(me.kind == ArtifactKind::Endpoint);
  CHECK(me.feature == std::optional<std::string>("routes"));
  CHECK(me.direct_dependencies == Strings{"get_current_user"});
  // The chain starts with the direct dependency get_current_user, then follows with its own
  // dependencies in argument order.
  CHECK(me.dependency_chain == Strings{"get_current_user", "oauth2_scheme", "get_db"});
  // auth_enforced_by names the dependency whose body raises HTTPException.
  CHECK(me.tags == Strings{"http_get", "fastapi_route", "router_router", "auth_enforced", "auth_http_exception",
                           "auth_enforced_by:get_current_user"});

  const Artifact& create = rows.at("app.routes.users.create");
  CHECK(create.security_dependencies == Strings{"oauth2_scheme"});
  CHECK(create.tags == Strings{"http_post", "fastapi_route", "router_router", "auth_enforced", "auth_security"});
  // get_current_user is a plain function, so it gets no tags even though it raises. Its chain
  // still lists what it depends on.
  CHECK(rows.at("app.deps.get_current_user").tags.empty());
  CHECK(rows.at("app.deps.get_current_user").dependency_chain == Strings{"oauth2_scheme", "get_db"});

  // The search text joins, with spaces: the symbol name, the qualified name, the kind, the
  // signature without defaults, the feature, and the tags.
  CHECK(single_text(atlas, "SELECT text_blob FROM artifacts WHERE qualified_name = 'app.routes.users.create'") ==
        "create app.routes.users.create endpoint create(token: str) routes http_post fastapi_route router_router "
        "auth_enforced auth_security");

  auto imports = atlas.repository().get_all_imports();
  REQUIRE(imports.has_value());
  // reverse_map maps an imported file to the files that import it. "from . import helpers"
  // resolves to the sibling helpers.py, and "import os" gets the path os.py even though no such
  // file exists in the project.
  const auto& importers = imports->reverse_map["app/deps.py"];
  CHECK(importers.contains("app/routes/users.py"));
  CHECK(imports->reverse_map["app/routes/helpers.py"].contains("app/routes/users.py"));
  CHECK(imports->reverse_map["os.py"].contains("app/routes/users.py"));

  auto calls = atlas.repository().get_all_calls();
  REQUIRE(calls.has_value());
  // caller_map is keyed by the callee as written, so helpers.store keeps its dotted form.
  CHECK(calls->caller_map["HTTPException"].contains("app.deps.get_current_user"));
  CHECK(calls->caller_map["helpers.store"].contains("app.routes.users.Service.save"));

  // Outside a git repository the run records no commit or branch.
  CHECK(single_text(atlas, "SELECT COUNT(*) FROM scan_runs") == "1");
  CHECK(single_text(atlas, "SELECT git_commit FROM scan_runs") == "NULL");
  CHECK(single_text(atlas, "SELECT git_branch FROM scan_runs") == "NULL");
  CHECK(single_text(atlas, "SELECT value FROM metadata WHERE key = 'last_git_commit'") == "");
  // The stored latest mtime is in whole seconds since the epoch. It must be no earlier than
  // helpers.py's; the >= leaves room for files written after it.
  const auto newest = fs::last_write_time(project.root() / "app/routes/helpers.py");
  const auto newest_secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(newest).time_since_epoch());
  CHECK(std::stoll(single_text(atlas, "SELECT value FROM metadata WHERE key = 'last_known_latest_mtime'")) >=
        newest_secs.count());
  CHECK(atlas.repository().last_scan()->has_value());
}

TEST_CASE("engine scan: an empty project still records the run") {
  engine_test::Gil gil;
  engine_test::TempProject project;
  project.write("README.md", "nothing to index\n");
  Atlas atlas = open_atlas(project);
  auto result = atlas.scan();
  REQUIRE(result.has_value());
  CHECK(result->files_scanned == 0);
  CHECK(result->files_parsed == 0);
  CHECK(result->artifacts_found == 0);
  CHECK(result->artifacts_by_kind.empty());
  CHECK(result->failed_files.empty());
  // No file was indexed, so the latest mtime is stored as "0", yet the run row is still written.
  CHECK(single_text(atlas, "SELECT value FROM metadata WHERE key = 'last_known_latest_mtime'") == "0");
  CHECK(single_text(atlas, "SELECT COUNT(*) FROM scan_runs") == "1");
}

TEST_CASE("engine scan: a rescan makes the index reflect the project as it is now") {
  engine_test::Gil gil;
  engine_test::TempProject project;
  project.write("pkg/a.py", "def keep():\n    helper()\n\ndef dropped():\n    pass\n\nimport os\n");
  project.write("pkg/gone.py", "def vanish():\n    pass\n");
  project.write("pkg/fails.py", "def forgotten():\n    pass\n");
  project.write("pkg/hidden.py", "def excluded():\n    pass\n");

  Atlas atlas = open_atlas(project);
  REQUIRE(atlas.scan().has_value());
  CHECK(stored_files(atlas) == Strings{"pkg/a.py", "pkg/fails.py", "pkg/gone.py", "pkg/hidden.py"});

  // a.py is rewritten, gone.py is removed, fails.py no longer parses, and hidden.py is excluded by
  // .kolmaignore. That leaves a.py and fails.py as the two scanned files.
  project.write("pkg/a.py", "import sys\n\ndef keep():\n    other()\n");
  project.remove("pkg/gone.py");
  project.write("pkg/fails.py", "def forgotten(:\n");
  project.write(".kolmaignore", "*hidden.py\n");

  auto result = atlas.scan();
  REQUIRE(result.has_value());
  CHECK(result->files_scanned == 2);
  CHECK(result->files_failed == 1);
  auto rows = stored_by_name(atlas);
  Strings names;
  for (const auto& [name, a] : rows) names.push_back(name);
  // The failing file keeps nothing of what it had; the rest is the new state.
  CHECK(names == Strings{"pkg.a.keep"});
  CHECK(result->artifacts_found == 1);

  auto imports = atlas.repository().get_all_imports();
  REQUIRE(imports.has_value());
  REQUIRE(imports->records.size() == 1);
  CHECK(imports->records[0].import_name == "sys");
  CHECK(imports->records[0].line_number == 1);
  auto calls = atlas.repository().get_all_calls();
  REQUIRE(calls.has_value());
  REQUIRE(calls->edges.size() == 1);
  // The first scan's edge to helper is replaced by one to other, stored under the callee name as
  // written.
  CHECK(calls->edges[0].callee_qualified_name == "other");
}

TEST_CASE("engine scan: a failed write leaves the previous index untouched") {
  engine_test::Gil gil;
  engine_test::TempProject project;
  project.write("m.py", "def old():\n    pass\n");
  Atlas atlas = open_atlas(project);
  REQUIRE(atlas.scan().has_value());

  // One call row is refused, so the scan fails after its artifacts and
  // imports were written.
  kolma_test::refuse_rows(atlas.db_path(), "calls", "callee_qualified_name = 'explode'");

  project.write("m.py", "import json\n\ndef new():\n    explode()\n");
  auto result = atlas.scan();
  REQUIRE_FALSE(result.has_value());
  const auto* error = result.error().get_if<AtlasError::Database>();
  REQUIRE(error != nullptr);
  CHECK(error->operation == "insert_call_edge");

  auto rows = stored_by_name(atlas);
  REQUIRE(rows.size() == 1);
  CHECK(rows.begin()->first == "m.old");
  CHECK(atlas.repository().get_all_imports()->records.empty());
  CHECK(single_text(atlas, "SELECT COUNT(*) FROM scan_runs") == "1");
  CHECK_FALSE(atlas.repository().connection().in_transaction());
}

TEST_CASE("engine scan: a process killed in the middle of writing leaves an index that opens") {
  engine_test::Gil gil;
  engine_test::TempProject project;
  project.write("m.py", "def old():\n    pass\n");
  {
    Atlas atlas = open_atlas(project);
    REQUIRE(atlas.scan().has_value());
  }

  // The child deletes m.py's rows and inserts an artifact inside an open write transaction, then
  // kills itself so nothing commits. Exit codes 2 to 4 mark which step failed, and 5 would mean
  // the kill did not take effect.
  pid_t pid = ::fork();
  REQUIRE(pid >= 0);
  if (pid == 0) {
    // Writes as a scan does, then dies before the commit.
    auto atlas = Atlas::create(project.root());
    if (!atlas) ::_exit(2);
    const auto& repo = atlas->repository();
    auto tx = sqlite::Transaction::begin(repo.connection(), sqlite::Transaction::Mode::Write);
    if (!tx || !repo.delete_rows_for_files({"m.py"})) ::_exit(3);
    Artifact half;
    half.symbol_name = "half";
    half.qualified_name = "m.half";
    half.file_path = "m.py";
    half.module_path = "m";
    if (!repo.upsert_artifact(half, "half")) ::_exit(4);
    ::kill(::getpid(), SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  REQUIRE(::waitpid(pid, &status, 0) == pid);
  // Death by signal, rather than one of the child's exit codes, shows that every write step ran
  // before the kill.
  REQUIRE(WIFSIGNALED(status));

  // Reopening finds only the committed m.old, so the uncommitted delete and insert were discarded,
  // and a fresh scan can still write.
  Atlas atlas = open_atlas(project);
  auto rows = stored_by_name(atlas);
  REQUIRE(rows.size() == 1);
  CHECK(rows.begin()->first == "m.old");
  CHECK(atlas.scan().has_value());
}

TEST_CASE("engine scan: a git project records its commit and branch, never running a git of its own") {
  // The test is skipped when no git executable is installed.
  if (std::system("git --version >/dev/null 2>&1") != 0) return;
  engine_test::Gil gil;
  engine_test::TempProject project;
  project.write("m.py", "def f():\n    pass\n");
  // If run, this script named git would create PWNED and print a fake commit. It is placed first
  // on PATH during the scan.
  fs::path fake = project.write("bin/git", "#!/bin/sh\ntouch \"" + (project.root() / "PWNED").string() +
                                                "\"\necho fake-commit\n");
  fs::permissions(fake, fs::perms::owner_all);
  const std::string dir = project.root().string();
  // The real git creates a repository on branch trunk with one empty commit, which the engine must
  // report.
  REQUIRE(std::system(("git -C '" + dir + "' init -q -b trunk && git -C '" + dir +
                       "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m init")
                          .c_str()) == 0);

  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "/usr/bin:/bin";
  ::setenv("PATH", (dir + "/bin:" + saved).c_str(), 1);
  Atlas atlas = open_atlas(project);
  auto result = atlas.scan();
  ::setenv("PATH", saved.c_str(), 1);
  REQUIRE(result.has_value());

  const std::string commit = single_text(atlas, "SELECT git_commit FROM scan_runs");
  // A 40-character lower-case hex hash shows the commit came from the repository, not from the
  // fake script's output. The absence of PWNED shows the script never ran.
  CHECK(commit.size() == 40);
  CHECK(commit.find_first_not_of("0123456789abcdef") == std::string::npos);
  CHECK(single_text(atlas, "SELECT git_branch FROM scan_runs") == "trunk");
  CHECK(single_text(atlas, "SELECT value FROM metadata WHERE key = 'last_git_commit'") == commit);
  CHECK_FALSE(fs::exists(project.root() / "PWNED"));
}

TEST_CASE("engine scan: a scan that read the project before the one that wrote the index leaves it in place") {
  engine_test::Gil gil;
  engine_test::TempProject project;
  project.write("m.py", "def old():\n    pass\n");
  Atlas atlas = open_atlas(project);
  REQUIRE(atlas.scan().has_value());

  SUBCASE("written by a later reading while this scan waited for the lock") {
    // Another process holds the write lock while this scan reads the
    // project, then commits an index of a reading that began after it.
    sqlite3* other = nullptr;
    // BEGIN IMMEDIATE on a second connection takes the write lock, so this scan reads the project
    // and then waits. After 300 ms the thread records a later read start time, deletes every
    // artifact and commits.
    REQUIRE(sqlite3_open(atlas.db_path().c_str(), &other) == SQLITE_OK);
    REQUIRE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK);
    // The thread uses the raw handle, and sqlite3_close runs only after join, so the thread is
    // finished with it first.
    std::thread later_scan([other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const std::string sql = "UPDATE metadata SET value = '" +
                              std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
                              "' WHERE key = 'scan_read_began_ns'; DELETE FROM artifacts; COMMIT";
      CHECK(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
    });
    project.write("m.py", "def new():\n    pass\n");
    // The wait gives the interpreter lock back; the other thread needs none.
    auto result = atlas.scan();
    later_scan.join();
    sqlite3_close(other);
    REQUIRE(result.has_value());
    // The scan sees that a later reading wrote the index, so it reports superseded and writes
    // nothing. artifacts_found still counts its own reading, and no second run row is added.
    CHECK(result->superseded);
    CHECK(result->artifacts_found == 1);
    CHECK(stored_by_name(atlas).empty());  // what the later scan wrote, untouched
    CHECK(single_text(atlas, "SELECT COUNT(*) FROM scan_runs") == "1");
  }
  SUBCASE("a recorded reading dated in the future tells nothing") {
    // A planted database, or a clock set back: it cannot pin the index.
    REQUIRE(atlas.repository().set_metadata("scan_read_began_ns", "9999999999999999999").has_value());
    project.write("m.py", "def new():\n    pass\n");
    auto result = atlas.scan();
    REQUIRE(result.has_value());
    CHECK_FALSE(result->superseded);
    auto rows = stored_by_name(atlas);
    REQUIRE(rows.size() == 1);
    CHECK(rows.begin()->first == "m.new");
  }
}
