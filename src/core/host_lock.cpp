/*
 * Sleeps with the interpreter lock released, restoring the saved thread state afterwards, when
 * this thread holds it.
 */
#include "core/host_lock.hpp"

#include <Python.h>

#include <thread>

namespace kolma::core::host_lock {

void sleep_released(std::chrono::milliseconds pause) {
  const bool held = Py_IsInitialized() && PyGILState_Check() != 0;
  PyThreadState* saved = held ? PyEval_SaveThread() : nullptr;
  std::this_thread::sleep_for(pause);
  if (saved != nullptr) PyEval_RestoreThread(saved);
}

}  // namespace kolma::core::host_lock
