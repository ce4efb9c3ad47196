// Internal failures: a C++ exception or broken invariant inside native code
// must never cross into the interpreter. Every entry point runs its body
// through `guard`, which logs the failure through the panic hook and raises
// the internal-failure exception (derived directly from BaseException).
#pragma once

#include <Python.h>

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/host_interrupt.hpp"

namespace kolma::py {

// Thrown inside native code for a broken invariant, e.g. when the interpreter
// cannot create an object the code relies on.
struct InternalFailure : std::exception {
  explicit InternalFailure(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// The exception class, created once per process (not a module attribute).
PyObject* internal_failure_type();

// Sets the internal-failure exception with this text.
void raise_internal_failure(std::string_view message);

// A broken invariant detected in place: reported through the panic hook,
// then raised as the internal-failure exception.
void panic_now(std::string_view message, const std::source_location& where = std::source_location::current());

// Handles an exception escaping a body: logs it and sets the Python error.
void handle_escaped_exception(std::exception_ptr e, const std::source_location& where);

template <class Result, class Body>
Result guard_impl(Body&& body, Result on_error, const std::source_location& where) {
  Result result = on_error;
  try {
    result = body();
  } catch (...) {
    handle_escaped_exception(std::current_exception(), where);
    result = on_error;
  }
  // A host interrupt met anywhere in the call ends it, whatever the body
  // made of the failure it caused.
  if (core::host_interrupt::pending()) {
    if constexpr (std::is_same_v<Result, PyObject*>) Py_XDECREF(result);
    core::host_interrupt::restore();
    return on_error;
  }
  return result;
}

template <class Body>
PyObject* guard(Body&& body, const std::source_location& where = std::source_location::current()) {
  return guard_impl<PyObject*>(std::forward<Body>(body), nullptr, where);
}

template <class Body>
int guard_int(Body&& body, const std::source_location& where = std::source_location::current()) {
  return guard_impl<int>(std::forward<Body>(body), -1, where);
}

// A new object that must exist: the interpreter failing to create one is an
// internal failure, not a recoverable error.
inline PyObject* require(PyObject* o, const char* what) {
  if (o == nullptr) {
    PyErr_Clear();
    throw InternalFailure(std::string("Failed to create Python object: ") + what);
  }
  return o;
}

}  // namespace kolma::py
