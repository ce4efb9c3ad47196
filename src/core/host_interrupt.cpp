#include "core/host_interrupt.hpp"

#include <Python.h>

namespace kolma::core::host_interrupt {

namespace {

struct Kept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
thread_local Kept t_kept;

// The first interrupt wins: a second Ctrl-C while the first unwinds says nothing new.
void keep_pending() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (t_kept.type != nullptr) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  t_kept = Kept{type, value, traceback};
}

}  // namespace

bool keep_if_pending() {
  if (PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(PyExc_Exception)) return false;
  keep_pending();
  return true;
}

bool check_signals() {
  if (!Py_IsInitialized() || PyGILState_Check() == 0) return false;
  if (PyErr_CheckSignals() == 0) return false;
  // Whatever a handler raised, KeyboardInterrupt or the caller's own
  // exception, is the caller's to see.
  keep_pending();
  return true;
}

bool pending() { return t_kept.type != nullptr; }

bool restore() {
  if (t_kept.type == nullptr) return false;
  PyErr_Restore(t_kept.type, t_kept.value, t_kept.traceback);
  t_kept = Kept{};
  return true;
}

void discard() {
  if (restore()) PyErr_Clear();
}

}  // namespace kolma::core::host_interrupt
