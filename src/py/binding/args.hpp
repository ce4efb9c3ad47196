// Argument binding for the fast calling convention with keywords: maps
// positional and keyword arguments onto parameter slots and raises the
// standard TypeErrors for missing, surplus, unknown and duplicate arguments.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kolma::py {

struct Signature {
  std::string display_name;            // "Atlas.search()"
  std::vector<const char*> names;      // parameter names, in order
  std::size_t required;                // the first `required` parameters must be given
};

// Fills `out` (size names.size()) with borrowed references, or nullptr for an
// absent argument. Returns false with a TypeError set.
bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);

// The same for the tuple-and-dict calling form (constructors).
bool bind_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Raised when a call that accepts keywords only receives positional ones.
bool refuse_positional(const std::string& display_name, Py_ssize_t nargs);

// Argument extraction. Each returns nullopt with the Python error set.
// str: "argument '<name>': '<type>' object cannot be cast as 'str'".
std::optional<std::string> extract_str(PyObject* value, const char* name);
// Optional str: absent or None gives an empty optional inside the result.
std::optional<std::optional<std::string>> extract_opt_str(PyObject* value, const char* name);
// An integer from 0 to `max` through the index protocol (bool included).
// Another type raises CPython's own TypeError with the argument named in
// front, as CPython's own argument parsing does ("argument '<name>': 'str'
// object cannot be interpreted as an integer"); a negative value, or one
// past `max`, raises ValueError "Invalid argument: '<name>' must not be
// negative" or "... must be at most <max>".
std::optional<uint64_t> extract_uint(PyObject* value, const char* name, uint64_t max);
// An unsigned machine word, as extract_uint reads it.
std::optional<std::size_t> extract_usize(PyObject* value, const char* name);
// Absent or None takes the default.
std::optional<std::size_t> extract_usize_or(PyObject* value, const char* name, std::size_t fallback);

// "'<type>' object cannot be cast as '<target>'", the text shared by the
// self checks and the sequence checks.
std::string cannot_cast_text(PyObject* value, const char* target);

}  // namespace kolma::py
