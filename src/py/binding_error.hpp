// The Python-facing error of Atlas methods: built from an engine error's
// fields (never from its display text) and raised with one str argument.
#pragma once

#include <Python.h>

#include <string>
#include <variant>

#include "atlas/error.hpp"

namespace kolma::py {

struct BindingError {
  struct ProjectNotFound { std::string text; };
  struct Database { std::string text; };
  struct Parse { std::string file; std::string message; };
  struct Io { std::string text; };
  struct InvalidArgument { std::string text; };
  struct Serialization { std::string text; };
  std::variant<ProjectNotFound, Database, Parse, Io, InvalidArgument, Serialization> value;

  static BindingError from_atlas_error(atlas::AtlasError error);
  std::string message() const;
  PyObject* exception_type() const;
  // Sets the pending Python exception; always returns nullptr for chaining.
  PyObject* raise() const;
};

// Shorthand for method bodies: map and raise an engine error.
inline PyObject* raise_atlas_error(atlas::AtlasError error) {
  return BindingError::from_atlas_error(std::move(error)).raise();
}

}  // namespace kolma::py
