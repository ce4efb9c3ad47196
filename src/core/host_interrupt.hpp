// A host exception that is no error of the work at hand (KeyboardInterrupt
// from Ctrl-C, SystemExit, GeneratorExit) ends the whole operation and
// reaches the caller unchanged. Engine code that meets one keeps it here,
// out of reach of the error handling that clears the host's error indicator
// on its way out, and fails with AtlasError::Interrupted; the binding layer
// raises the kept exception again as the call returns.
//
// Everything here runs with the interpreter lock held, as all engine work
// does; one exception is kept per thread.
#pragma once

namespace kolma::core::host_interrupt {

// When the host's pending exception is not an Exception, moves it here and
// returns true; an ordinary exception stays pending.
bool keep_if_pending();

// Runs the host's signal handlers: true when one raised (a pending Ctrl-C
// raises KeyboardInterrupt), with what it raised kept here. Costs next to
// nothing when no signal is pending; false without the interpreter lock.
bool check_signals();

// Whether an exception is kept on this thread.
bool pending();

// Makes the kept exception the host's pending exception again, replacing any
// other; true when there was one.
bool restore();

// Drops the kept exception.
void discard();

}  // namespace kolma::core::host_interrupt
