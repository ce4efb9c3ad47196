/*
 * Fails with Interrupted, naming the work, when the host holds a pending interrupt or signal.
 */
#include "atlas/interrupt_check.hpp"

#include "core/host_interrupt.hpp"

namespace kolma::atlas {

Status InterruptCheck::now() const {
  if (core::host_interrupt::pending() || core::host_interrupt::check_signals()) {
    return fail(AtlasError::Interrupted{what_});
  }
  return {};
}

}  // namespace kolma::atlas
