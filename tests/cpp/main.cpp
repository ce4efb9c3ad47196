// Entry of the C++ unit tests. Tests that need the host interpreter (the
// parser's) share one embedded interpreter, started here.
#define DOCTEST_CONFIG_IMPLEMENT
#include <Python.h>
#include <doctest/doctest.h>

int main(int argc, char** argv) {
  Py_Initialize();
  doctest::Context context;
  context.applyCommandLine(argc, argv);
  int rc = context.run();
  // Leave the interpreter running: finalizing with live test objects would
  // only add noise to the exit.
  return rc;
}
