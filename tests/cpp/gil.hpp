// Holds the interpreter lock for one test: the test binary runs an embedded
// interpreter, and anything that parses or builds Python objects needs it.
#pragma once

#include <Python.h>

namespace kolma_test {

class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) {}
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  ~Gil() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

}  // namespace kolma_test
