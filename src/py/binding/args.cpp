/*
 * Binds Python call arguments to a Signature's slots and converts single values to native types,
 * raising the TypeError texts CPython's own argument parsing uses. bind_tuple_args flattens the
 * tuple-and-dict form into the vector form that bind_args walks. bind_args places positional
 * values first, then matches keyword values by name, then checks that every required slot was
 * filled. The extract_* helpers read the borrowed objects left in those slots. extract_uint
 * separates a non-integer (TypeError) from an out-of-range value (ValueError).
 */
#include "py/binding/args.hpp"

#include <climits>
#include <cstring>

#include "py/binding/panic.hpp"
#include "py/binding/ref.hpp"

namespace kolma::py {
namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  // CPython's own phrasing: 'a', 'a' and 'b', 'a', 'b', and 'c'.
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

void set_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

// The ValueError of every bad argument value, the engine's included
// (BindingError::InvalidArgument).
std::nullopt_t invalid_argument(const char* name, const std::string& what) {
  // Returns std::nullopt_t so each extract_* function can return it straight into its own optional
  // type.
  const std::string text = std::string("Invalid argument: '") + name + "' " + what;
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return std::nullopt;
}

// A TypeError of the value's conversion gets the argument's name in front,
// as CPython's own argument parsing gives it; any other error passes
// unchanged.
std::nullopt_t name_type_error(const char* name) {
  // Any other pending error is left as it is; the caller still returns nullopt.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return std::nullopt;
  PyObject *type, *val, *tb;
  PyErr_Fetch(&type, &val, &tb);
  // Normalising makes val an exception instance, so str() gives its message rather than a raw
  // argument tuple.
  PyErr_NormalizeException(&type, &val, &tb);
  Ref t = Ref::steal(type), e = Ref::steal(val), traceback = Ref::steal(tb);
  Ref text = Ref::steal(e ? PyObject_Str(e.get()) : nullptr);
  const char* msg = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // If str() or its UTF-8 encoding fails, that error is cleared and the message is empty, so the
  // TypeError still reads "argument 'n': ".
  if (msg == nullptr) {
    PyErr_Clear();
    msg = "";
  }
  // The fetched type, value and traceback are dropped by their Refs; the new TypeError replaces
  // them without chaining.
  set_type_error(std::string("argument '") + name + "': " + msg);
  return std::nullopt;
}

}  // namespace

std::string cannot_cast_text(PyObject* value, const char* target) {
  return std::string("'") + Py_TYPE(value)->tp_name + "' object cannot be cast as '" + target + "'";
}

bool refuse_positional(const std::string& display_name, Py_ssize_t nargs) {
  // Example: nargs 2 gives "<name> takes 0 positional arguments but 2 were given".
  if (nargs == 0) return true;
  set_type_error(display_name + " takes 0 positional arguments but " + std::to_string(nargs) +
                 (nargs == 1 ? " was given" : " were given"));
  return false;
}

bool bind_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  const std::size_t n = sig.names.size();
  // nullptr marks an absent argument for both the duplicate check and the missing check below.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;

  // Example: three names with required 1 and four positional values give "f() takes from 1 to 3
  // positional arguments but 4 were given".
  if (static_cast<std::size_t>(nargs) > n) {
    std::string takes = (sig.required == n)
                            ? std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments")
                            : "from " + std::to_string(sig.required) + " to " + std::to_string(n) +
                                  " positional arguments";
    set_type_error(sig.display_name + " takes " + takes + " but " + std::to_string(nargs) +
                   (nargs == 1 ? " was given" : " were given"));
    return false;
  }
  // Positional values fill the first nargs slots, so a keyword naming one of them is then reported
  // as a duplicate.
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  // In the vector form the keyword values sit in args right after the nargs positional ones, in
  // kwnames order; hence args[nargs + k].
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const char* key_text = PyUnicode_AsUTF8(key);
      // A key that cannot be encoded leaves the interpreter's encoding error set.
      if (key_text == nullptr) return false;
      std::size_t slot = n;
      for (std::size_t i = 0; i < n; ++i) {
        // Names are compared as exact C strings, so matching is case-sensitive.
        if (std::strcmp(sig.names[i], key_text) == 0) { slot = i; break; }
      }
      if (slot == n) {
        set_type_error(sig.display_name + " got an unexpected keyword argument '" + key_text + "'");
        return false;
      }
      if (out[slot] != nullptr) {
        set_type_error(sig.display_name + " got multiple values for argument '" + key_text + "'");
        return false;
      }
      out[slot] = args[nargs + k];
    }
  }

  std::vector<std::string> missing;
  // Only the first `required` slots are checked; later slots may stay nullptr for the caller to
  // default. Example: required 2 with only b given reports "missing 1 required positional
  // argument: 'a'".
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.emplace_back(sig.names[i]);
  }
  if (!missing.empty()) {
    set_type_error(sig.display_name + " missing " + std::to_string(missing.size()) + " required positional argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    return false;
  }
  return true;
}

bool bind_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // The binder works on the vector form: keyword values follow the positional ones.
  std::vector<PyObject*> items;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs; ++i) items.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  // A null or empty kwargs leaves kwnames empty, so bind_args sees no keywords.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    // require turns a failed tuple allocation into a thrown InternalFailure, not a nullptr return.
    kwnames = Ref::steal(require(PyTuple_New(PyDict_GET_SIZE(kwargs)), "tuple"));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SET_ITEM steals, so each key gets a new reference; the values stay borrowed from
      // kwargs, in the same iteration order as the keys.
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
      items.push_back(value);
    }
  }
  return bind_args(sig, items.data(), nargs, kwnames.get(), out);
}

std::optional<std::string> extract_str(PyObject* value, const char* name) {
  // Only str and its subclasses pass; other objects are never converted through str().
  if (!PyUnicode_Check(value)) {
    std::string text = std::string("argument '") + name + "': " + cannot_cast_text(value, "str");
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // Lone surrogates make this fail with the interpreter's own encoding error.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return std::nullopt;
  // The length is passed explicitly so embedded NUL characters survive.
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::optional<std::string>> extract_opt_str(PyObject* value, const char* name) {
  // The outer optional signals failure; None or an absent slot yields an engaged outer holding an
  // empty inner.
  if (value == nullptr || value == Py_None) return std::optional<std::string>{};
  auto s = extract_str(value, name);
  if (!s) return std::nullopt;
  return std::optional<std::string>{std::move(*s)};
}

std::optional<uint64_t> extract_uint(PyObject* value, const char* name, uint64_t max) {
  // PyNumber_Index accepts int, bool and any object with __index__; float and str fail here with
  // TypeError.
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return name_type_error(name);
  // An exact int: neither conversion below can fail but for its range.
  int overflow = 0;
  const long long as_signed = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // overflow -1 means below LLONG_MIN; overflow 0 with a negative value is an in-range negative.
  // Example: -1 gives "Invalid argument: 'n' must not be negative".
  if (overflow < 0 || (overflow == 0 && as_signed < 0)) return invalid_argument(name, "must not be negative");
  // Only non-negative values reach this point; anything past 64 bits returns ULLONG_MAX with
  // OverflowError set.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // ULLONG_MAX is also a valid value, so the pending error is what tells overflow apart.
  const bool past_64_bits = v == ULLONG_MAX && PyErr_Occurred();
  // The OverflowError is cleared and replaced by the ValueError below. Example: 2**64 with max
  // SIZE_MAX on a 64-bit size_t gives "must be at most 18446744073709551615".
  if (past_64_bits) PyErr_Clear();
  else if (v <= max) return static_cast<uint64_t>(v);
  return invalid_argument(name, "must be at most " + std::to_string(max));
}

std::optional<std::size_t> extract_usize(PyObject* value, const char* name) {
  auto v = extract_uint(value, name, SIZE_MAX);
  if (!v) return std::nullopt;
  // The cast is lossless because the bound passed was SIZE_MAX.
  return static_cast<std::size_t>(*v);
}

std::optional<std::size_t> extract_usize_or(PyObject* value, const char* name, std::size_t fallback) {
  // Only an absent slot or None takes the fallback; any other value goes through the full checks,
  // so a bad value raises rather than falling back.
  if (value == nullptr || value == Py_None) return fallback;
  return extract_usize(value, name);
}

}  // namespace kolma::py
