/*
 * Defines the Python Atlas type: a heap type whose objects hold one index engine and the project
 * root string, with methods that bind their arguments, enter the object and turn engine results
 * into Python dicts, lists and strings. Each method body runs inside guard and then one of three
 * nested wrappers: with_atlas enters the object shared or exclusive, with_call adds the refusal of
 * recursive use, and with_index also begins an engine call before the body runs. Failures come
 * back as null with a Python error set, either from the binding helpers or through
 * raise_atlas_error. The analysis bodies live in sibling files and receive only the engine.
 */
#include "py/atlas_class.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "atlas/atlas.hpp"
#include "atlas/hybrid_search.hpp"
#include "atlas/search.hpp"
#include "atlas/span_queries.hpp"
#include "core/logging.hpp"
#include "core/utf8.hpp"
#include "py/atlas_capsule.hpp"
#include "py/atlas_duplicates.hpp"
#include "py/atlas_impact.hpp"
#include "py/atlas_patterns.hpp"
#include "py/atlas_scaling_policy.hpp"
#include "py/binding/args.hpp"
#include "py/binding/native_object.hpp"
#include "py/binding_error.hpp"
#include "py/convert.hpp"
#include "py/fastapi_reports.hpp"

namespace kolma::py {
namespace {

namespace fs = std::filesystem;
using log::Level;

// kThreadName is the label handed to every with_native, with_constant_native and dealloc_native
// call for this type; kTarget is the logging target of the KLOG lines in this file.
constexpr const char* kThreadName = "kolma_native::PyAtlas";
constexpr const char* kTarget = "kolma_native";

// The native payload of each Atlas object. The root is kept as the constructor received it, so
// repr and project_root can show it without touching the engine.
struct PyAtlas {
  atlas::Atlas engine;
  std::string project_root;  // as given to the constructor
};
using AtlasObject = NativeObject<PyAtlas>;

// Enters self as a PyAtlas with the requested sharing and runs body on it. The type check against
// atlas_type() and the name "Atlas" are handed to with_native along with the body.
template <class Body>
PyObject* with_atlas(PyObject* self, Use use, Body&& body) {
  return with_native<PyAtlas>(self, atlas_type(), "Atlas", kThreadName, use, std::forward<Body>(body));
}

// The project root as given never changes: showing it nests in any call.
template <class Body>
PyObject* with_atlas_root(PyObject* self, Body&& body) {
  // The body only ever sees the root string, so the engine cannot be reached through this path.
  return with_constant_native<PyAtlas>(self, atlas_type(), "Atlas", kThreadName,
                                       [&](const PyAtlas& a) { return body(a.project_root); });
}

// Every method but the two that only show the object (repr, project_root)
// refuses to run while another call of the same Atlas is under way on this
// thread. Such a call can only come from Python code the first one runs: a
// signal handler the host runs while it waits for a lock or checks for
// Ctrl-C, a finaliser, a patched `ast.parse`. Run there, it would use the
// database connection from inside SQLite's own callbacks (the busy or
// progress handler), which SQLite does not allow: it would leave the
// connection holding a read lock after both calls returned. Calls that may
// rescan already refuse with the borrow errors; this refuses the rest.
constexpr const char* kRecursiveUse =
    "Recursive use of an Atlas is not allowed: another call of the same Atlas is under way (this call came from "
    "a signal handler or other code that call ran)";

// The recursion check runs inside the with_atlas body, after this call has already entered the
// object. A failed check raises RuntimeError and never runs body.
template <class Body>
PyObject* with_call(PyObject* self, Use use, Body&& body) {
  return with_atlas(self, use, [&](PyAtlas& a) -> PyObject* {
    // The cast is done only after with_atlas has accepted self as an Atlas, so the object layout
    // is known to be AtlasObject.
    if (!reinterpret_cast<AtlasObject*>(self)->borrow.sole()) {
      PyErr_SetString(PyExc_RuntimeError, kRecursiveUse);
      return nullptr;
    }
    return body(a);
  });
}

// The methods that use the index begin a call of the engine
// (Atlas::begin_call: the lock-wait limit and an index file deleted
// meanwhile).
template <class Body>
PyObject* with_index(PyObject* self, Use use, Body&& body) {
  // begin_call comes after the recursion check, so a refused recursive call never begins an engine
  // call. A failure of begin_call is raised as the engine's error and the body is skipped.
  return with_call(self, use, [&](PyAtlas& a) -> PyObject* {
    if (auto begun = a.engine.begin_call(); !begun) return raise_atlas_error(std::move(begun.error()));
    return body(a);
  });
}

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- construction, repr, members of this file ------------------------------------------

PyObject* atlas_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // tp_new for Atlas: binds project_root, checks that the path exists, creates the engine, and
  // only then allocates the Python object.
  return guard([&]() -> PyObject* {
    // The trailing number is how many leading parameters are required. Here project_root is
    // mandatory; read_span's 3 of 4 likewise leaves only max_bytes optional.
    static const Signature sig{"Atlas()", {"project_root"}, 1};
    PyObject* a[1];
    if (!bind_tuple_args(sig, args, kwargs, a)) return nullptr;
    auto root = extract_str(a[0], "project_root");
    if (!root) return nullptr;

    // A NUL would cut the path short for the system and open another
    // directory than the one named; no directory has such a name.
    struct stat st{};
    // stat only tests that something exists at the path. A regular file passes this check, and
    // whatever else the path must be is left to Atlas::create.
    if (root->find('\0') != std::string::npos || ::stat(root->c_str(), &st) != 0) {
      return BindingError{BindingError::ProjectNotFound{core::lossy_utf8(*root)}}.raise();
    }
    // If creation fails, nothing has been allocated on the Python side yet, so only the engine's
    // error is raised.
    auto engine = atlas::Atlas::create(fs::path(*root));
    if (!engine) return raise_atlas_error(std::move(engine.error()));
    // This log line reads *root, so it must stay before the move of root into the new object on
    // the next line.
    KLOG(Level::Info, kTarget, "Atlas initialized", log::display("project", *root));
    // The engine and the root are moved into the object only after every check has passed.
    return new_native_object(type, PyAtlas{std::move(*engine), std::move(*root)});
  });
}

// Teardown of the native payload is left entirely to dealloc_native, under the same thread label
// as every method.
void atlas_dealloc(PyObject* self) { dealloc_native<PyAtlas>(self, kThreadName); }

// Serves both repr() and str(). Because it goes through with_atlas_root, it still answers while
// another call of the same Atlas is under way. Bytes that are not valid UTF-8 are shown lossily
// rather than raising.
PyObject* atlas_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    return with_atlas_root(self, [](const std::string& root) -> PyObject* {
      return new_str("Atlas(project_root='" + core::lossy_utf8(root) + "')").release();
    });
  });
}

// Getter for the read-only project_root attribute. It returns the stored root, not a resolved
// path, so a relative root comes back relative.
PyObject* get_project_root(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    return with_atlas_root(self, [](const std::string& root) -> PyObject* {
      return new_str(core::lossy_utf8(root)).release();
    });
  });
}

// A read-only query, so it takes the object shared; the repository count becomes a Python int.
PyObject* count(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    return with_index(self, Use::Shared, [](PyAtlas& a) -> PyObject* {
      auto n = a.engine.repository().count();
      if (!n) return raise_atlas_error(std::move(n.error()));
      // require turns a null from PyLong_FromLongLong into a raised error; steal takes ownership
      // of the new int.
      return Ref::steal(require(PyLong_FromLongLong(*n), "int")).release();
    });
  });
}

// Status is "healthy" only when the artifact count is above zero. A count of 0 gives "needs_scan"
// even when last_scan holds a time.
PyObject* health(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    return with_index(self, Use::Shared, [](PyAtlas& a) -> PyObject* {
      auto n = a.engine.repository().count();
      if (!n) return raise_atlas_error(std::move(n.error()));
      // last_scan can fail, or succeed with no value; the second case becomes None below.
      auto last = a.engine.repository().last_scan();
      if (!last) return raise_atlas_error(std::move(last.error()));
      Ref d = new_dict();
      // *last unwraps the Result and **last the optional inside it. Py_None is borrowed, so the
      // Ref takes a new reference to it.
      Ref last_obj = *last ? Ref::steal(require(PyLong_FromLongLong(**last), "int")) : Ref::borrow(Py_None);
      // The && chain stops at the first failed insert. The partly filled dict is then dropped with
      // its Ref, and null is returned with the error already set.
      bool ok = dict_set_object(d.get(), "artifact_count", Ref::steal(require(PyLong_FromLongLong(*n), "int"))) &&
                dict_set_object(d.get(), "last_scan", std::move(last_obj)) &&
                dict_set_str(d.get(), "db_path", atlas::path_to_display(a.engine.db_path())) &&
                dict_set_str(d.get(), "status", *n > 0 ? "healthy" : "needs_scan");
      return ok ? d.release() : nullptr;
    });
  });
}

// Takes the object exclusively, since a scan rewrites the index. The stats sub-dict, the per-kind
// counts and the failed-file list are built first, and report is released only after every insert
// succeeds.
PyObject* scan(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    return with_index(self, Use::Exclusive, [](PyAtlas& a) -> PyObject* {
      auto result = a.engine.scan();
      if (!result) return raise_atlas_error(std::move(result.error()));
      const atlas::ScanResult& r = *result;
      Ref report = new_dict();
      Ref stats = new_dict();
      Ref by_kind = new_dict();
      // The key is each kind's name, the value its artifact count from the scan result.
      for (const auto& [kind, n] : r.artifacts_by_kind) {
        // An early return here drops report, stats and by_kind through their Refs.
        if (!dict_set_int(by_kind.get(), kind.c_str(), n)) return nullptr;
      }
      Ref failed = new_list();
      for (const atlas::FileRecord& f : r.failed_files) {
        Ref entry = new_dict();
        // error_message is optional, so it is written with the optional-string setter.
        if (!dict_set_str(entry.get(), "path", atlas::path_to_display(f.path)) ||
            !dict_set_opt_str(entry.get(), "error", f.error_message) || !list_append(failed.get(), std::move(entry)))
          return nullptr;
      }
      // s and d are borrowed from the Refs. s is used only by the calls to the left of the move of
      // stats into report, because && evaluates strictly left to right.
      PyObject* s = stats.get();
      PyObject* d = report.get();
      // The top level repeats four of the counts and adds duration_ms and failed_files.
      // files_skipped, files_cached and artifacts_by_kind appear only inside stats.
      bool ok = dict_set_int(s, "files_scanned", r.files_scanned) && dict_set_int(s, "files_parsed", r.files_parsed) &&
                dict_set_int(s, "files_failed", r.files_failed) && dict_set_int(s, "files_skipped", r.files_skipped) &&
                dict_set_int(s, "files_cached", r.files_cached) &&
                dict_set_int(s, "artifacts_found", r.artifacts_found) &&
                dict_set_artifacts_by_kind(s, std::move(by_kind)) && dict_set_object(d, "stats", std::move(stats)) &&
                dict_set_int(d, "artifacts_found", r.artifacts_found) &&
                dict_set_int(d, "files_scanned", r.files_scanned) && dict_set_int(d, "files_parsed", r.files_parsed) &&
                dict_set_int(d, "files_failed", r.files_failed) && dict_set_duration_ms(d, r.duration_ms) &&
                dict_set_object(d, "failed_files", std::move(failed));
      if (!ok) return nullptr;
      // Logged only after the whole report was built.
      KLOG(Level::Info, kTarget, "Scan complete", log::u64("artifacts", r.artifacts_found),
           log::u64("files", r.files_scanned));
      return report.release();
    });
  });
}

// ---- searches and span queries -----------------------------------------------------------

PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Arguments are bound before the object is entered; the values are extracted inside the call.
  return guard([&]() -> PyObject* {
    static const Signature sig{"Atlas.search()", {"query", "limit"}, 1};
    PyObject* a[2];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    return with_index(self, Use::Exclusive, [&](PyAtlas& obj) -> PyObject* {
      auto query = extract_str(a[0], "query");
      if (!query) return nullptr;
      // A limit that is left out becomes 100. The other span and glob methods default to 10.
      auto limit = extract_usize_or(a[1], "limit", 100);
      if (!limit) return nullptr;
      // The returned artifacts are converted into a list of dicts by artifacts_to_py.
      auto found = atlas::search(obj.engine, *query, *limit);
      if (!found) return raise_atlas_error(std::move(found.error()));
      KLOG(Level::Debug, kTarget, "Search completed", log::display("query", *query),
           log::u64("results", found->size()));
      return artifacts_to_py(*found).release();
    });
  });
}

// Runs under with_index with exclusive use, like search. The single feature string goes straight
// to atlas::search_by_feature.
PyObject* search_by_feature(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Atlas.search_by_feature()", {"feature"}, 1};
    PyObject* a[1];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    return with_index(self, Use::Exclusive, [&](PyAtlas& obj) -> PyObject* {
      auto feature = extract_str(a[0], "feature");
      if (!feature) return nullptr;
      auto found = atlas::search_by_feature(obj.engine, *feature);
      if (!found) return raise_atlas_error(std::move(found.error()));
      KLOG(Level::Debug, kTarget, "Feature search completed", log::display("feature", *feature),
           log::u64("results", found->size()));
      return artifacts_to_py(*found).release();
    });
  });
}

// Shared by grep_spans and search_spans. A failed conversion carries a message, which is raised as
// a Serialization binding error with a "JSON serialization error: " prefix.
PyObject* span_hits_result(const std::vector<atlas::SpanHit>& hits) {
  auto list = span_hits_to_py(hits);
  if (!list) return BindingError{BindingError::Serialization{"JSON serialization error: " + list.error()}}.raise();
  return list->release();
}

// Uses with_call, not with_index: the engine call is not begun first. Paths are shown through
// path_to_display, and limit defaults to 10.
PyObject* glob_python_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Atlas.glob_python_files()", {"pattern", "limit"}, 1};
    PyObject* a[2];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    return with_call(self, Use::Shared, [&](PyAtlas& obj) -> PyObject* {
      auto pattern = extract_str(a[0], "pattern");
      if (!pattern) return nullptr;
      auto limit = extract_usize_or(a[1], "limit", 10);
      if (!limit) return nullptr;
      auto paths = atlas::glob_python_files(obj.engine, *pattern, *limit);
      if (!paths) return raise_atlas_error(std::move(paths.error()));
      // The list is preallocated to the exact size. PyList_SET_ITEM takes over the reference to
      // each new string and fills slot i, so every slot is set before the list is returned.
      Ref list = new_list(paths->size());
      for (std::size_t i = 0; i < paths->size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(atlas::path_to_display((*paths)[i])).release());
      }
      return list.release();
    });
  });
}

// path_glob is optional and passed on as given. Like glob_python_files and read_span, this runs
// under with_call with no engine call begun.
PyObject* grep_spans(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Atlas.grep_spans()", {"query", "limit", "path_glob"}, 1};
    PyObject* a[3];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    return with_call(self, Use::Shared, [&](PyAtlas& obj) -> PyObject* {
      auto query = extract_str(a[0], "query");
      if (!query) return nullptr;
      auto limit = extract_usize_or(a[1], "limit", 10);
      if (!limit) return nullptr;
      auto glob = extract_opt_str(a[2], "path_glob");
      if (!glob) return nullptr;
      auto hits = atlas::grep_spans(obj.engine, *query, *limit, *glob);
      if (!hits) return raise_atlas_error(std::move(hits.error()));
      return span_hits_result(*hits);
    });
  });
}

// file_path, line_start and line_end are required; max_bytes defaults to 8192. The line bounds are
// passed through unchecked, and atlas::read_span decides what they select.
PyObject* read_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Atlas.read_span()", {"file_path", "line_start", "line_end", "max_bytes"}, 3};
    PyObject* a[4];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    return with_call(self, Use::Shared, [&](PyAtlas& obj) -> PyObject* {
      auto path = extract_str(a[0], "file_path");
      if (!path) return nullptr;
      auto start = extract_usize(a[1], "line_start");
      if (!start) return nullptr;
      auto end = extract_usize(a[2], "line_end");
      if (!end) return nullptr;
      auto max_bytes = extract_usize_or(a[3], "max_bytes", 8192);
      if (!max_bytes) return nullptr;
      auto text = atlas::read_span(obj.engine, *path, *start, *end, *max_bytes);
      if (!text) return raise_atlas_error(std::move(text.error()));
      return new_str(*text).release();
    });
  });
}

// Unlike grep_spans, this goes through with_index and takes the object exclusively before
// querying. Its hits are converted by the same span_hits_result.
PyObject* search_spans(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Atlas.search_spans()", {"query", "limit"}, 1};
    PyObject* a[2];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    return with_index(self, Use::Exclusive, [&](PyAtlas& obj) -> PyObject* {
      auto query = extract_str(a[0], "query");
      if (!query) return nullptr;
      auto limit = extract_usize_or(a[1], "limit", 10);
      if (!limit) return nullptr;
      auto hits = atlas::search_spans(obj.engine, *query, *limit);
      if (!hits) return raise_atlas_error(std::move(hits.error()));
      return span_hits_result(*hits);
    });
  });
}

// ---- analyses ------------------------------------------------------------------------------

// Methods whose bodies live in files of their own (py/atlas_<family>.cpp)
// and need nothing but the engine.
#define KOLMA_ENGINE_NOARGS(fn, use)                                                                      \
  PyObject* fn(PyObject* self, PyObject*) {                                                               \
    return guard([&]() -> PyObject* {                                                                     \
      return with_index(self, use, [](PyAtlas& a) -> PyObject* { return atlas_##fn(a.engine); });          \
    });                                                                                                   \
  }

// Each expansion defines a no-argument method fn whose body is atlas_fn(engine) under with_index.
// For example, detect_cycles below calls atlas_detect_cycles from atlas_impact.cpp. The
// string-argument macro further down does the same with one required str parameter named by arg.
KOLMA_ENGINE_NOARGS(detect_patterns, Use::Shared)
KOLMA_ENGINE_NOARGS(get_patterns, Use::Shared)
KOLMA_ENGINE_NOARGS(find_duplicates, Use::Shared)

// ---- import graph and change impact (bodies in atlas_impact.cpp) --------------------------

KOLMA_ENGINE_NOARGS(detect_cycles, Use::Shared)

#define KOLMA_SHARED_STR_ARG(fn, arg)                                                                      \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {               \
    return guard([&]() -> PyObject* {                                                                     \
      static const Signature sig{"Atlas." #fn "()", {arg}, 1};                                            \
      PyObject* a[1];                                                                                     \
      if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;                                       \
      return with_index(self, Use::Shared, [&](PyAtlas& obj) -> PyObject* {                               \
        auto text = extract_str(a[0], arg);                                                               \
        if (!text) return nullptr;                                                                        \
        return atlas_##fn(obj.engine, *text);                                                             \
      });                                                                                                 \
    });                                                                                                   \
  }

KOLMA_SHARED_STR_ARG(analyze_function_impact, "qualified_name")
KOLMA_SHARED_STR_ARG(analyze_file_impact, "file_path")
KOLMA_SHARED_STR_ARG(get_dependents, "file_path")
KOLMA_SHARED_STR_ARG(get_dependencies, "file_path")

PyObject* fastapi_scaling_policy(PyObject* self, PyObject*) {
  // Goes through with_call only, so the scaling policy is built without beginning an engine call.
  return guard([&]() -> PyObject* {
    return with_call(self, Use::Shared, [](PyAtlas& a) -> PyObject* { return scaling_policy_result(a.engine); });
  });
}

PyObject* analyze_fastapi_scaling(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    // Takes the object exclusively and begins an engine call before building the scaling report.
    return with_index(self, Use::Exclusive, [](PyAtlas& a) { return scaling_report_result(a.engine); });
  });
}

// Same entry as analyze_fastapi_scaling: exclusive use and a begun engine call.
PyObject* analyze_fastapi_router_topology(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    return with_index(self, Use::Exclusive, [](PyAtlas& a) { return router_topology_result(a.engine); });
  });
}

// Registered with METH_VARARGS | METH_KEYWORDS, so args is always a tuple. Any positional argument
// is refused, and kwargs, which may be null, goes to fastapi_truth_capsule_call unchanged.
PyObject* fastapi_truth_capsule(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    // Refusal happens before the object is entered, so a bad call never takes the exclusive
    // borrow.
    if (!refuse_positional("Atlas.fastapi_truth_capsule()", PyTuple_GET_SIZE(args))) return nullptr;
    return with_index(self, Use::Exclusive,
                      [&](PyAtlas& a) -> PyObject* { return fastapi_truth_capsule_call(a.engine, kwargs); });
  });
}

// ---- the type ------------------------------------------------------------------------------

#define FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS
// FAST casts a fastcall function through a plain function pointer into the PyCFunction slot and
// flags it METH_FASTCALL | METH_KEYWORDS. Python then calls it with the argument vector, count and
// kwnames. NOARGS pairs fn with METH_NOARGS, for which Python passes null as the second argument.
#define NOARGS(fn) fn, METH_NOARGS

// The all-null entry ends the table. Each docstring opens with a "name($self, ...)\n--\n\n" line,
// which CPython takes as the text signature shown by inspect and help.
PyMethodDef kMethods[] = {
    {"scan", NOARGS(scan),
     "scan($self)\n--\n\n"
     "Scan the project and index all Python files.\n\n"
     "This method walks the project directory, parses all Python files,\n"
     "extracts symbols (functions, classes, decorators), and stores them\n"
     "in the SQLite database.\n\n"
     "Returns:\n"
     "    dict: Scan statistics including:\n"
     "        - artifacts_found: Number of symbols indexed\n"
     "        - files_scanned: Total files processed\n"
     "        - files_parsed: Files successfully parsed\n"
     "        - files_failed: Files that failed parsing\n"
     "        - duration_ms: Scan duration in milliseconds\n\n"
     "Raises:\n"
     "    RuntimeError: If scanning fails due to I/O or database errors."},
    {"search", FAST(search),
     "search($self, query, limit=None)\n--\n\n"
     "Search for artifacts by symbol name.\n\n"
     "Performs a partial match search on symbol names (e.g., \"payment\"\n"
     "matches \"process_payment\", \"PaymentRequest\", etc.).\n\n"
     "Args:\n"
     "    query: Search query (partial match on symbol name).\n"
     "    limit: Maximum number of results (default: 100).\n\n"
     "Returns:\n"
     "    list[dict]: List of matching artifacts, each containing:\n"
     "        - symbol_name: Simple name (e.g., \"calculate_tax\")\n"
     "        - qualified_name: Full import path\n"
     "        - kind: Type (function, class, endpoint, etc.)\n"
     "        - file_path: Relative file path\n"
     "        - line_start: Starting line number\n"
     "        - line_end: Ending line number\n"
     "        - signature: Function signature (if applicable)\n"
     "        - docstring: Extracted docstring (if available)\n"
     "        - feature: Extracted feature name (if detected)\n"
     "        - tags: List of tags"},
    {"search_by_feature", FAST(search_by_feature),
     "search_by_feature($self, feature)\n--\n\n"
     "Search for artifacts by feature name.\n\n"
     "Returns all artifacts belonging to a specific feature module\n"
     "(e.g., \"payment\" returns all symbols from payment-related files).\n\n"
     "Args:\n"
     "    feature: Feature name to search for.\n\n"
     "Returns:\n"
     "    list[dict]: List of artifacts in the feature.\n\n"
     "Raises:\n"
     "    RuntimeError: If database query fails."},
    {"count", NOARGS(count),
     "count($self)\n--\n\n"
     "Get the count of indexed artifacts.\n\n"
     "Returns:\n"
     "    int: Total number of artifacts in the index.\n\n"
     "Raises:\n"
     "    RuntimeError: If database query fails."},
    {"health", NOARGS(health),
     "health($self)\n--\n\n"
     "Get health status of the Atlas index.\n\n"
     "Returns:\n"
     "    dict: Health information including:\n"
     "        - artifact_count: Number of indexed artifacts\n"
     "        - last_scan: Unix timestamp of last scan (or None)\n"
     "        - db_path: Path to the SQLite database\n"
     "        - status: \"healthy\" or \"needs_scan\"\n\n"
     "Raises:\n"
     "    RuntimeError: If health check fails."},
    {"detect_patterns", NOARGS(detect_patterns),
     "detect_patterns($self)\n--\n\n"
     "Detect architectural patterns in the codebase.\n\n"
     "Analyzes indexed artifacts to detect common patterns like:\n"
     "- CRUD: Services with create/read/update/delete methods\n"
     "- Repository: Data access layer pattern\n"
     "- Factory: Object creation pattern\n"
     "- ServiceLayer: Business logic encapsulation\n\n"
     "Returns:\n"
     "    list[dict]: Detected patterns, each containing:\n"
     "        - pattern_type: Type of pattern (crud, repository, etc.)\n"
     "        - name: Name of the class implementing the pattern\n"
     "        - file_path: File where the pattern is found\n"
     "        - confidence: Detection confidence (0.0-1.0)\n"
     "        - explanation: Human-readable explanation\n\n"
     "Raises:\n"
     "    RuntimeError: If pattern detection fails."},
    {"get_patterns", NOARGS(get_patterns),
     "get_patterns($self)\n--\n\n"
     "Get all detected patterns from the database.\n\n"
     "Returns patterns detected by a previous `detect_patterns()` call.\n\n"
     "Returns:\n"
     "    list[dict]: Detected patterns."},
    {"analyze_function_impact", FAST(analyze_function_impact),
     "analyze_function_impact($self, qualified_name)\n--\n\n"
     "Analyze the impact of changing a function.\n\n"
     "Predicts the blast radius of modifying a specific function.\n\n"
     "Args:\n"
     "    qualified_name: Fully qualified name of the function\n"
     "                   (e.g., \"app.services.orders.OrderService.get_order\").\n\n"
     "Returns:\n"
     "    dict: Impact report containing:\n"
     "        - target: The function being analyzed\n"
     "        - risk_level: Overall risk (none, low, medium, high, critical)\n"
     "        - direct_callers: Number of functions that directly call this one\n"
     "        - transitive_callers: Functions that indirectly depend on it\n"
     "        - test_files: Number of test files that cover this function\n"
     "        - api_endpoints: Number of API endpoints affected\n"
     "        - summary: Human-readable summary\n"
     "        - affected_items: List of affected items with details\n\n"
     "Raises:\n"
     "    RuntimeError: If analysis fails."},
    {"analyze_file_impact", FAST(analyze_file_impact),
     "analyze_file_impact($self, file_path)\n--\n\n"
     "Analyze the impact of changing a file.\n\n"
     "Predicts the blast radius of modifying a specific file.\n\n"
     "Args:\n"
     "    file_path: Relative path to the file (e.g., \"app/services/orders.py\").\n\n"
     "Returns:\n"
     "    dict: Impact report (same structure as analyze_function_impact).\n\n"
     "Raises:\n"
     "    RuntimeError: If analysis fails."},
    {"get_dependents", FAST(get_dependents),
     "get_dependents($self, file_path)\n--\n\n"
     "Get all files that depend on a given file.\n\n"
     "Returns files that directly or indirectly import the specified file.\n\n"
     "Args:\n"
     "    file_path: Relative path to the file.\n\n"
     "Returns:\n"
     "    list[str]: List of dependent file paths."},
    {"get_dependencies", FAST(get_dependencies),
     "get_dependencies($self, file_path)\n--\n\n"
     "Get all files that a given file depends on.\n\n"
     "Returns files that are directly or indirectly imported by the specified file.\n\n"
     "Args:\n"
     "    file_path: Relative path to the file.\n\n"
     "Returns:\n"
     "    list[str]: List of dependency file paths."},
    {"find_duplicates", NOARGS(find_duplicates),
     "find_duplicates($self)\n--\n\n"
     "Find duplicate or similar code.\n\n"
     "Detects functions with similar signatures or naming patterns.\n\n"
     "Returns:\n"
     "    list[dict]: Duplicate matches, each containing:\n"
     "        - artifact_a: First artifact's qualified name\n"
     "        - artifact_b: Second artifact's qualified name\n"
     "        - file_a, file_b: File paths\n"
     "        - similarity: Similarity score (0.0-1.0)\n"
     "        - match_type: Type of match (similar_signature, similar_naming)\n"
     "        - suggestion: Refactoring suggestion"},
    {"detect_cycles", NOARGS(detect_cycles),
     "detect_cycles($self)\n--\n\n"
     "Detect circular dependencies in the import graph.\n\n"
     "Returns:\n"
     "    list[list[str]]: List of cycles, where each cycle is a list\n"
     "                    of file paths forming the circular dependency."},
    {"glob_python_files", FAST(glob_python_files), "glob_python_files($self, pattern, limit=None)\n--\n\n"},
    {"grep_spans", FAST(grep_spans), "grep_spans($self, query, limit=None, path_glob=None)\n--\n\n"},
    {"read_span", FAST(read_span), "read_span($self, file_path, line_start, line_end, max_bytes=None)\n--\n\n"},
    {"search_spans", FAST(search_spans), "search_spans($self, query, limit=None)\n--\n\n"},
    {"fastapi_scaling_policy", NOARGS(fastapi_scaling_policy), "fastapi_scaling_policy($self)\n--\n\n"},
    {"analyze_fastapi_scaling", NOARGS(analyze_fastapi_scaling), "analyze_fastapi_scaling($self)\n--\n\n"},
    {"analyze_fastapi_router_topology", NOARGS(analyze_fastapi_router_topology),
     "analyze_fastapi_router_topology($self)\n--\n\n"},
    {"fastapi_truth_capsule", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastapi_truth_capsule)),
     METH_VARARGS | METH_KEYWORDS, "fastapi_truth_capsule($self, **kwargs)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null, so project_root is read-only and assigning to it raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"project_root", get_project_root, nullptr,
     "Get the project root path.\n\nReturns:\n    str: Absolute path to the project root.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The doc string and the slot array are static, so they outlive this call for the type built from
// them.
PyTypeObject* create_type() {
  static char doc[] =
      "Atlas(project_root)\n--\n\n"
      "Atlas - Python interface to the Kolma codebase indexing system.\n\n"
      "Atlas scans Python projects, extracts symbols (functions, classes, endpoints),\n"
      "and stores them in SQLite for fast retrieval.\n\n"
      "# Example\n"
      "```python\n"
      "from kolma_native import Atlas\n\n"
      "atlas = Atlas(\"/path/to/project\")\n"
      "atlas.scan()\n"
      "results = atlas.search(\"calculate_tax\")\n"
      "```\n\n"
      "Note: an instance cannot be shared between Python threads; use it from\n"
      "the single thread that created it.";
  // tp_repr and tp_str share atlas_repr, so str(atlas) equals repr(atlas).
  static PyType_Slot slots[] = {
      {Py_tp_doc, doc},
      {Py_tp_new, reinterpret_cast<void*>(atlas_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(atlas_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(atlas_repr)},
      {Py_tp_str, reinterpret_cast<void*>(atlas_repr)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  // The object size is that of AtlasObject, which holds the PyAtlas payload.
  return make_heap_type("builtins.Atlas", sizeof(AtlasObject), 0, slots);
}

}  // namespace

// The type is built on the first call and cached. Every later call, including the type checks
// inside each method, gets that same object.
PyTypeObject* atlas_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = create_type();
  return type;
}

}  // namespace kolma::py
