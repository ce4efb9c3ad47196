// How a connection waits for a lock that another connection holds (a scan
// of another process or thread writing the same index): retries after pauses
// that grow from 1 ms to 100 ms, as SQLite's own busy timeout spaces them,
// for up to five seconds in all: in all for one call of the engine, however
// many statements it runs, so that a call whose first statement gave up on
// a lock does not wait the whole time again on its next.
//
// The wait gives the interpreter lock back during each pause. The thread
// holding the database lock may be a thread of this same process that needs
// the interpreter lock to go on (to run a signal handler, say); kept through
// the wait, the interpreter lock would stall both threads until the wait
// ran out. Ctrl-C is looked for after each pause and ends the wait.
#pragma once

#include <chrono>

struct sqlite3;

namespace kolma::atlas::sqlite {

inline constexpr std::chrono::milliseconds kLockWaitLimit{5000};

// The pause before retry `attempt` (0 for the first): the schedule's step,
// cut short where the pauses before it would pass `limit`; zero once they
// have used it up, when the wait gives up.
std::chrono::milliseconds lock_wait_pause(int attempt, std::chrono::milliseconds limit = kLockWaitLimit);

// The waiting one call may still do on one connection.
class LockWaitBudget {
 public:
  // A new call: the whole limit again.
  void restart() { spent_ = std::chrono::milliseconds(0); }
  // The pause before retry `attempt` (0 for the first) of the wait now under
  // way, counted as spent; zero once the call has used up the limit.
  std::chrono::milliseconds next_pause(int attempt);
  std::chrono::milliseconds spent() const { return spent_; }

 private:
  std::chrono::milliseconds spent_{0};
  std::chrono::milliseconds left_at_first_{kLockWaitLimit};
};

// Makes this wait the busy handler of `db`, in place of any busy timeout,
// drawing on `budget`, which must outlive the connection.
void wait_for_locks(sqlite3* db, LockWaitBudget* budget);

}  // namespace kolma::atlas::sqlite
