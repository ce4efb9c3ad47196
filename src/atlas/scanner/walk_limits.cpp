/*
 * Holds the out-of-line check that ends a walk on Ctrl-C or at its deadline.
 */
#include "atlas/scanner/walk_limits.hpp"

namespace kolma::atlas {

thread_local WalkLimits* WalkLimits::current_ = nullptr;

bool WalkLimits::look() {
  if (stop_ != Stop::None) return false;
  // Reset before checking, so the next look comes after another kUnitsPerLook units.
  countdown_ = kUnitsPerLook;
  if (auto go_on = interrupt_.now(); !go_on) {
    stop_ = Stop::Interrupted;
    interrupted_ = std::move(go_on.error());
    return false;
  }
  if (deadline_ && Clock::now() > *deadline_) {
    stop_ = Stop::Deadline;
    return false;
  }
  return true;
}

}  // namespace kolma::atlas
