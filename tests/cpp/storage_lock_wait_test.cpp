// Waiting for a lock another connection holds: the schedule of pauses, the
// interpreter lock given back while waiting, Ctrl-C during the wait, and the
// write that could not wait refused up front.
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <thread>

#include "atlas/storage/lock_wait.hpp"
#include "core/host_interrupt.hpp"
#include "gil.hpp"
#include "storage_fixture.hpp"

using namespace storage_test;
using namespace std::chrono_literals;
using kolma::atlas::sqlite::kLockWaitLimit;
using kolma::atlas::sqlite::lock_wait_pause;
using Mode = kolma::atlas::sqlite::Transaction::Mode;
namespace host_interrupt = kolma::core::host_interrupt;

TEST_CASE("storage: lock waits pause briefly first, longer later, and stop at the limit") {
  struct Case {
    int attempt;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {0, kLockWaitLimit, 1ms},   {1, kLockWaitLimit, 2ms},   {2, kLockWaitLimit, 5ms},
      {10, kLockWaitLimit, 50ms}, {11, kLockWaitLimit, 100ms}, {40, kLockWaitLimit, 100ms},
      // 228 ms in the first eleven pauses, then 100 ms each: the 48th of those is cut to what is left.
      {58, kLockWaitLimit, 72ms}, {59, kLockWaitLimit, 0ms},   {1000000, kLockWaitLimit, 0ms},
      {2, 4ms, 1ms},              {3, 4ms, 0ms},               {-1, kLockWaitLimit, 0ms},
  };
  for (const Case& c : cases) {
    CAPTURE(c.attempt);
    CAPTURE(c.limit.count());
    CHECK(lock_wait_pause(c.attempt, c.limit) == c.pause);
  }
  std::chrono::milliseconds total{0};
  for (int attempt = 0; lock_wait_pause(attempt) > 0ms; ++attempt) total += lock_wait_pause(attempt);
  CHECK(total == kLockWaitLimit);
}

namespace {

// An index opened by the engine while another connection holds its write lock.
struct LockedIndex {
  TempDir dir;
  Repository repo = open_repo(dir.db());
  sqlite::Connection holder = [this] {
    auto conn = raw_open(dir.db());
    exec(conn, "BEGIN IMMEDIATE");
    return conn;
  }();
};

}  // namespace

TEST_CASE("storage: a writer waits for another connection's write lock, giving the interpreter lock back") {
  kolma_test::Gil gil;
  LockedIndex index;
  auto& repo = index.repo;
  auto& holder = index.holder;

  // The holder's thread needs the interpreter lock before it lets go, as a
  // host thread running Python between its statements does.
  std::optional<bool> released;
  std::thread holder_thread([&] {
    std::this_thread::sleep_for(100ms);
    {
      kolma_test::Gil host;
      PyRun_SimpleString("sum(range(1000))");
    }
    released = holder.execute("COMMIT").has_value();
  });
  auto tx = sqlite::Transaction::begin(repo.connection(), Mode::Write);
  // Had the wait kept the interpreter lock, the holder would still need it to finish.
  PyThreadState* saved = PyEval_SaveThread();
  holder_thread.join();
  PyEval_RestoreThread(saved);

  CHECK(released == true);
  REQUIRE_MESSAGE(tx.has_value(), (tx ? std::string() : tx.error().message));
  CHECK(tx->commit().has_value());
}

TEST_CASE("storage: Ctrl-C ends a wait for a lock and is kept for the caller") {
  kolma_test::Gil gil;
  LockedIndex index;
  auto& repo = index.repo;
  auto& holder = index.holder;

  PyErr_SetInterrupt();  // as the host's SIGINT handler does
  const auto start = std::chrono::steady_clock::now();
  auto tx = sqlite::Transaction::begin(repo.connection(), Mode::Write);
  const auto waited = std::chrono::steady_clock::now() - start;
  const bool kept = host_interrupt::restore() && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
  PyErr_Clear();
  // A signal the wait never took must not reach later tests.
  if (PyErr_CheckSignals() != 0) PyErr_Clear();
  exec(holder, "COMMIT");

  REQUIRE_FALSE(tx.has_value());
  CHECK(tx.error().code == SQLITE_BUSY);
  CHECK(kept);
  CHECK(waited < kLockWaitLimit / 2);
}

TEST_CASE("storage: a write cannot begin inside a transaction that has only read") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  const auto& conn = repo.connection();
  auto outer = sqlite::Transaction::begin(conn, Mode::Read);
  REQUIRE(outer.has_value());
  SUBCASE("nothing read yet: allowed, since its first write can still wait for the lock") {
    auto inner = sqlite::Transaction::begin(conn, Mode::Write);
    REQUIRE(inner.has_value());
    CHECK(inner->commit().has_value());
  }
  SUBCASE("after a read: refused, the outer transaction untouched") {
    CHECK(scalar(conn, "SELECT COUNT(*) FROM artifacts") == "0");
    auto inner = sqlite::Transaction::begin(conn, Mode::Write);
    REQUIRE_FALSE(inner.has_value());
    CHECK(inner.error().code == SQLITE_MISUSE);
    CHECK(conn.in_transaction());
    CHECK(sqlite::Transaction::begin(conn, Mode::Read).has_value());
  }
  CHECK(outer->commit().has_value());
}

TEST_CASE("storage: the waits of one call share the limit, and a new call has it whole again") {
  sqlite::LockWaitBudget budget;
  std::chrono::milliseconds total{0};
  int waits = 0;
  // Two statements of one call, each meeting a lock held to the end: the
  // first gives up after two seconds' worth of pauses (an interrupt, say),
  // the second waits what is left, not five seconds more.
  for (int attempt = 0; total < 2000ms; ++attempt) total += budget.next_pause(attempt);
  ++waits;
  for (int attempt = 0;; ++attempt) {
    const auto pause = budget.next_pause(attempt);
    if (pause == 0ms) break;
    total += pause;
  }
  ++waits;
  CHECK(waits == 2);
  CHECK(total == kLockWaitLimit);
  CHECK(budget.spent() == kLockWaitLimit);
  CHECK(budget.next_pause(0) == 0ms);
  budget.restart();
  CHECK(budget.next_pause(0) == 1ms);
}
