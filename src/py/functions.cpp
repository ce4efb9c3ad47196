/*
 * Implements the three module-level Python functions and the PyMethodDef entries that module.cpp
 * registers on the module. Each body runs inside guard. Each returns either a new reference or
 * nullptr with a Python error set. The two functions that take arguments bind them through a
 * static Signature into a fixed array before converting them. compute_file_hash reads the whole
 * file into memory, hashes it with BLAKE3 and returns the digest as hex text.
 */
#include "py/functions.hpp"

#include <expected>
#include <string>

#include "atlas/error.hpp"
#include "blake3.h"
#include "core/file_read.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "py/binding/args.hpp"
#include "py/binding/panic.hpp"
#include "py/convert.hpp"

namespace kolma::py {
namespace {

// This literal and the __version__ string set in module.cpp are separate copies, so both must
// change together.
constexpr const char* kVersion = "0.1.3";

PyObject* version(PyObject*, PyObject*) {
  return guard([]() -> PyObject* { return new_str(kVersion).release(); });
}

PyObject* init_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    // Zero required arguments, so level may be omitted and falls back to "info" below.
    static const Signature sig{"init_logging()", {"level"}, 0};
    PyObject* a[1];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    // Converted before anything else, so a wrong type raises even after
    // logging is installed.
    auto level = extract_opt_str(a[0], "level");
    if (!level) return nullptr;
    log::init_logging(level->value_or("info"));
    Py_RETURN_NONE;
  });
}

PyObject* compute_file_hash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    // Unlike init_logging, the one parameter here is required.
    static const Signature sig{"compute_file_hash()", {"file_path"}, 1};
    PyObject* a[1];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    auto path = extract_str(a[0], "file_path");
    if (!path) return nullptr;
    // A NUL would cut the path short and hash another file than the one named.
    std::expected<std::string, atlas::IoError> content =
        std::unexpected(atlas::IoError::custom("file name contained an unexpected NUL byte"));
    // A path containing a NUL is never read, and content keeps the custom error built above.
    if (path->find('\0') == std::string::npos) {
      auto read = core::read_file(*path);
      // A read failure carries an errno, which is turned into an IoError so that both failure
      // paths share the same message format.
      if (read) content = std::move(*read);
      else content = std::unexpected(atlas::IoError::from_errno(read.error()));
    }
    if (!content) {
      std::string text = "Failed to read " + *path + ": " + content.error().to_string();
      PyObject* arg = new_str(text).release();
      // Raising with a one-element argument tuple gives the OSError only the message as args, with
      // no errno or filename attributes.
      PyObject* tuple = PyTuple_Pack(1, arg);
      Py_DECREF(arg);
      // If packing fails, arg is already released and the allocation error stays set.
      if (tuple == nullptr) return nullptr;
      PyErr_SetObject(PyExc_OSError, tuple);
      Py_DECREF(tuple);
      return nullptr;
    }
    // The whole file goes through one update call, so memory use grows with file size.
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, content->data(), content->size());
    uint8_t digest[BLAKE3_OUT_LEN];
    // BLAKE3_OUT_LEN is 32 bytes, so the returned text is 64 hex characters.
    blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
    return new_str(core::to_hex(digest, BLAKE3_OUT_LEN)).release();
  });
}

}  // namespace

// METH_NOARGS: CPython passes null as the second argument, and version ignores it.
PyMethodDef kVersionDef = {"version", version, METH_NOARGS,
                           "version()\n--\n\nGet the version of the kolma_native module."};

// The fastcall function is cast through a generic function pointer to fit the PyCFunction slot;
// the METH_FASTCALL | METH_KEYWORDS flags tell CPython the real signature. The "name(...)\n--\n\n"
// docstring head becomes __text_signature__.
PyMethodDef kInitLoggingDef = {
    "init_logging", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_logging)),
    METH_FASTCALL | METH_KEYWORDS,
    "init_logging(level=None)\n--\n\n"
    "Initialize logging for the Kolma library.\n"
    "\n"
    "Args:\n"
    "    level: Log level (trace, debug, info, warn, error). Defaults to \"info\"."};

PyMethodDef kComputeFileHashDef = {
    "compute_file_hash", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compute_file_hash)),
    METH_FASTCALL | METH_KEYWORDS,
    "compute_file_hash(file_path)\n--\n\n"
    "Compute the blake3 hash of a file.\n"
    "\n"
    "Args:\n"
    "    file_path: Path to the file to hash.\n"
    "\n"
    "Returns:\n"
    "    Hex-encoded blake3 hash of the file contents.\n"
    "\n"
    "Raises:\n"
    "    IOError: If the file cannot be read."};

}  // namespace kolma::py
