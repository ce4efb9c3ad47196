/*
 * Maps engine errors onto the Python exceptions that Atlas methods raise. from_atlas_error folds
 * each AtlasError alternative into a BindingError kind, building text from the error's fields.
 * message prefixes that text by kind, and exception_type picks the Python class by the variant's
 * index. raise sets the exception, unless a host interrupt is pending, in which case that
 * interrupt is restored instead.
 */
#include "py/binding_error.hpp"

#include "core/host_interrupt.hpp"

namespace kolma::py {

using atlas::AtlasError;
using atlas::path_to_display;

BindingError BindingError::from_atlas_error(AtlasError error) {
  using B = BindingError;
  // The variant is moved in, so the lambda can move strings out of each alternative.
  return std::visit(
      [](auto&& e) -> BindingError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AtlasError::WalkDirectory>)
          return {B::Io{"Failed to walk " + path_to_display(e.path) + ": " + e.message}};
        else if constexpr (std::is_same_v<E, AtlasError::ParseFile>)
          return {B::Parse{path_to_display(e.path), std::move(e.message)}};
        else if constexpr (std::is_same_v<E, AtlasError::Syntax>)
          return {B::Parse{path_to_display(e.file), "Line " + std::to_string(e.line) + ": " + e.message}};
        else if constexpr (std::is_same_v<E, AtlasError::Database>)
          return {B::Database{e.operation + ": " + e.message}};
        else if constexpr (std::is_same_v<E, AtlasError::MigrationFailed>)
          return {B::Database{"Migration failed (v" + std::to_string(e.from) + " -> v" + std::to_string(e.to) +
                              "): " + e.message}};
        else if constexpr (std::is_same_v<E, AtlasError::FileNotFound> ||
                           std::is_same_v<E, AtlasError::ProjectRootNotFound>)
          return {B::ProjectNotFound{path_to_display(e.path)}};
        else if constexpr (std::is_same_v<E, AtlasError::FileTooLarge>)
          return {B::Io{"File " + path_to_display(e.path) + " too large (" + std::to_string(e.size) +
                        " bytes, max " + std::to_string(e.max) + ")"}};
        else if constexpr (std::is_same_v<E, AtlasError::InvalidEncoding>)
          return {B::Parse{path_to_display(e.path), "Encoding error: " + e.message}};
        else if constexpr (std::is_same_v<E, AtlasError::Io>)
          return {B::Io{e.error.to_string()}};
        else if constexpr (std::is_same_v<E, AtlasError::Unavailable>)
          return {B::Database{"Atlas unavailable: " + e.message + " (recoverable: " +
                              (e.recoverable ? "true" : "false") + ")"}};
        else if constexpr (std::is_same_v<E, AtlasError::Stale>)
          return {B::Database{"Index stale: " + e.message}};
        else if constexpr (std::is_same_v<E, AtlasError::IncompatibleSchema>)
          return {B::Database{"Schema version " + std::to_string(e.found) + " incompatible (expected " +
                              std::to_string(e.expected) + ")"}};
        else if constexpr (std::is_same_v<E, AtlasError::Interrupted>)
          return {B::Database{"Interrupted: " + e.reason}};
        else
          return {B::InvalidArgument{"Analysis config error in '" + path_to_display(e.path) + "': " + e.message}};
      },
      std::move(error.value));
}

std::string BindingError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ProjectNotFound>) return "Project not found: " + e.text;
        else if constexpr (std::is_same_v<E, Database>) return "Database error: " + e.text;
        else if constexpr (std::is_same_v<E, Parse>) return "Parse error in " + e.file + ": " + e.message;
        else if constexpr (std::is_same_v<E, Io>) return "I/O error: " + e.text;
        else if constexpr (std::is_same_v<E, InvalidArgument>) return "Invalid argument: " + e.text;
        else return e.text;
      },
      value);
}

PyObject* BindingError::exception_type() const {
  // Indices follow the variant's declaration order: 0 ProjectNotFound, 3 Io, 4 InvalidArgument.
  // Database, Parse and Serialization fall to RuntimeError, so reordering the alternatives changes
  // this mapping silently.
  switch (value.index()) {
    case 0: return PyExc_FileNotFoundError;
    case 3: return PyExc_OSError;
    case 4: return PyExc_ValueError;
    default: return PyExc_RuntimeError;
  }
}

PyObject* BindingError::raise() const {
  // The host's own exception that ended the operation is the caller's to see.
  if (core::host_interrupt::restore()) return nullptr;
  // One str argument: OSError subclasses then get no errno and no mapping
  // to a more specific subclass.
  std::string text = message();
  // With "replace", invalid UTF-8 in paths or engine messages becomes U+FFFD instead of making the
  // raise itself fail.
  PyObject* arg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (arg == nullptr) return nullptr;
  // A tuple value is taken as the argument tuple on normalisation, so the exception gets exactly
  // this one str.
  PyObject* args = PyTuple_Pack(1, arg);
  Py_DECREF(arg);
  if (args == nullptr) return nullptr;
  PyErr_SetObject(exception_type(), args);
  Py_DECREF(args);
  // Returns nullptr on every path, so callers can write return err.raise().
  return nullptr;
}

}  // namespace kolma::py
