#include "py/binding/panic.hpp"

#include "core/logging.hpp"

namespace kolma::py {

PyObject* internal_failure_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "kolma_native.PanicException",
      "An internal failure of the native code (a bug in Kolma). Derives from BaseException so "
      "that ordinary `except Exception` handlers do not swallow it.",
      PyExc_BaseException, nullptr);
  return type;
}

void raise_internal_failure(std::string_view message) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // the interpreter's own error is already set
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void panic_now(std::string_view message, const std::source_location& where) {
  log::report_panic(message, where);
  raise_internal_failure(message);
}

void handle_escaped_exception(std::exception_ptr e, const std::source_location& where) {
  std::string payload = "Unknown panic";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    payload = ex.what();
  } catch (...) {
  }
  // A Python error left pending by the failing body would be chained to
  // the new one in confusing ways; the internal failure is the story.
  PyErr_Clear();
  log::report_panic(payload, where);
  raise_internal_failure(payload);
}

}  // namespace kolma::py
