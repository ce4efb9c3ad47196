// A wait that needs nothing of the host gives the interpreter lock back for
// its span, so that the host's other threads run meanwhile, among them,
// perhaps, the one whose work is being waited for. Holding the lock through
// such a wait would stall every thread of the process until it ends.
#pragma once

#include <chrono>

namespace kolma::core::host_lock {

// Sleeps for `pause`. When the calling thread holds the interpreter lock, the
// lock is released for the sleep and taken again before this returns, so no
// host object may be in use across the call. Without an interpreter, or on a
// thread that does not hold its lock, this is a plain sleep.
void sleep_released(std::chrono::milliseconds pause);

}  // namespace kolma::core::host_lock
