#include "atlas/storage/lock_wait.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "core/host_interrupt.hpp"
#include "core/host_lock.hpp"

namespace kolma::atlas::sqlite {

namespace {

using std::chrono::milliseconds;

// Short pauses first, for a writer that is about to finish; the last step
// repeats until the limit.
constexpr std::array<int, 12> kSteps = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

milliseconds step_of(int attempt) {
  return milliseconds(kSteps[static_cast<std::size_t>(std::min(attempt, static_cast<int>(kSteps.size()) - 1))]);
}

// SQLite's busy handler: non-zero retries, zero gives up with SQLITE_BUSY.
int on_busy(void* budget, int attempt) {
  // An interrupt met earlier in the call ends the wait before it begins.
  if (core::host_interrupt::pending()) return 0;
  const milliseconds pause = static_cast<LockWaitBudget*>(budget)->next_pause(attempt);
  if (pause.count() == 0) return 0;
  core::host_lock::sleep_released(pause);
  return core::host_interrupt::check_signals() ? 0 : 1;
}

}  // namespace

milliseconds lock_wait_pause(int attempt, milliseconds limit) {
  if (attempt < 0) return milliseconds(0);
  milliseconds spent(0);
  for (int earlier = 0; earlier < attempt && spent < limit; ++earlier) spent += step_of(earlier);
  if (spent >= limit) return milliseconds(0);
  return std::min(step_of(attempt), limit - spent);
}

milliseconds LockWaitBudget::next_pause(int attempt) {
  // Each wait follows the schedule from its first pause, within what the
  // call's earlier waits left of the limit.
  if (attempt <= 0) left_at_first_ = kLockWaitLimit - std::min(spent_, kLockWaitLimit);
  const milliseconds pause = lock_wait_pause(attempt, left_at_first_);
  spent_ += pause;
  return pause;
}

void wait_for_locks(sqlite3* db, LockWaitBudget* budget) { sqlite3_busy_handler(db, on_busy, budget); }

}  // namespace kolma::atlas::sqlite
