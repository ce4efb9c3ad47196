// The Python class `Firewall`. Construction loads the project's policy (or
// the production defaults) and builds the validator once; every method only
// reads that state, so all of them take the object shared.
#include "py/firewall.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "firewall/file_text.hpp"
#include "firewall/policy.hpp"
#include "firewall/policy_loader.hpp"
#include "firewall/python_imports.hpp"
#include "firewall/typosquat.hpp"
#include "firewall/validator.hpp"
#include "py/binding/args.hpp"
#include "py/binding/native_object.hpp"
#include "py/binding/panic.hpp"
#include "py/binding/ref.hpp"
#include "py/convert.hpp"
#include "py/module.hpp"

namespace kolma::py {
namespace {

namespace fw = kolma::firewall;

// The log target of every KLOG in this file.
constexpr const char* kLogTarget = "kolma_native::firewall";
constexpr const char* kThreadName = "kolma_native::firewall::PyFirewall";

// The native payload of each Firewall object. It is filled once in firewall_new and only read
// afterwards.
struct FirewallState {
  fw::Policy policy;
  fw::ImportValidator validator;
  std::string project_root;  // as given: neither canonicalised nor checked
  // Chooses between "file" and "production_defaults" in set_config_source and decides whether a
  // config path is reported.
  bool policy_from_file;     // false: the production defaults are in force
};
using FirewallObject = NativeObject<FirewallState>;

template <class Body>
PyObject* with_firewall(PyObject* self, Body&& body) {
  // Every method reaches FirewallState through this wrapper, always with Use::Shared, because no
  // method writes to the state.
  return with_native<FirewallState>(self, firewall_type(), "Firewall", kThreadName, Use::Shared,
                                    std::forward<Body>(body));
}

// ---- construction and destruction ----

PyObject* firewall_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // guard is the entry point where thrown internal failures are caught.
  return guard([&]() -> PyObject* {
    static const Signature sig{"Firewall.__new__()", {"project_root"}, 1};
    PyObject* a[1];
    // tp_new receives a positional tuple and a keyword dict, so it binds with bind_tuple_args; the
    // fastcall methods below use bind_args.
    if (!bind_tuple_args(sig, args, kwargs, a)) return nullptr;
    auto root = extract_str(a[0], "project_root");
    if (!root) return nullptr;

    // The policy comes from the project's policy file when load_policy finds one; from_file
    // records which source was used.
    fw::LoadedPolicy loaded = fw::load_policy(*root);
    fw::ImportValidator validator(loaded.policy);
    KLOG(log::Level::Info, kLogTarget, "Firewall initialized", log::str("project", *root));

    // The policy, validator and root are moved into the object's state; the constructor keeps no
    // copy.
    PyObject* obj = new_native_object(
        type, FirewallState{std::move(loaded.policy), std::move(validator), *root, loaded.from_file});
    // The interpreter expects an exception whenever tp_new returns null, so a bare null becomes a
    // SystemError.
    if (obj == nullptr && !PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return obj;
  });
}

// Destroys the FirewallState that new_native_object placed in the object.
void firewall_dealloc(PyObject* self) { dealloc_native<FirewallState>(self, kThreadName); }

// ---- import checks ----

struct Explained {
  // The long form, which includes the edit distance for a typosquat.
  std::string reason;         // as check_import and analyze_file give it
  std::string short_reason;   // as check_imports gives it
  std::string suggestion;     // the intended package of a typosquat, else empty
};

// Allowed and Blocked give the same text for both forms. For a typosquat of "requests" at distance
// 1, reason is "Possible typosquat of 'requests' (distance: 1)" and short_reason is "Possible
// typosquat of 'requests'".
Explained explain(const fw::ValidationResult& result) {
  using R = fw::ValidationResult;
  if (std::holds_alternative<R::Allowed>(result.value)) return {"Import is allowed", "Import is allowed", ""};
  if (auto* b = std::get_if<R::Blocked>(&result.value)) {
    std::string text = b->error.message();
    return {text, text, ""};
  }
  if (auto* t = std::get_if<R::Typosquat>(&result.value)) {
    return {"Possible typosquat of '" + t->intended + "' (distance: " + std::to_string(t->distance) + ")",
            "Possible typosquat of '" + t->intended + "'", t->intended};
  }
  // Reached by any result that is neither allowed, blocked nor a typosquat.
  return {"Unknown package - not in allowed list", "Unknown package", ""};
}

PyObject* check_import(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Firewall.check_import()", {"import_path"}, 1};
    PyObject* a[1];
    // The arguments are bound before the object is checked, and the string is extracted inside the
    // wrapper.
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    return with_firewall(self, [&](FirewallState& fw) -> PyObject* {
      auto path = extract_str(a[0], "import_path");
      if (!path) return nullptr;
      fw::ValidationResult result = fw.validator.validate(*path);
      Explained why = explain(result);
      Ref dict = new_dict();
      // All four keys are always present; suggestion is "" unless the result is a typosquat.
      if (!dict_set_bool(dict.get(), "allowed", result.allowed()) ||
          !dict_set_str(dict.get(), "status", result.status()) || !dict_set_str(dict.get(), "reason", why.reason) ||
          !dict_set_str(dict.get(), "suggestion", why.suggestion)) {
        return nullptr;
      }
      // Logged only after the dict is complete, so a failed insertion is never logged as a check.
      KLOG(log::Level::Debug, kLogTarget, "Import checked", log::display("import", *path),
           log::boolean("allowed", result.allowed()));
      return dict.release();
    });
  });
}

// The interpreter's notion of a sequence argument: a list, a tuple, or an
// instance of collections.abc.Sequence.
std::optional<bool> is_sequence(PyObject* value) {
  // Lists and tuples are answered without importing anything.
  if (PyList_Check(value) || PyTuple_Check(value)) return true;
  static PyObject* sequence_abc = nullptr;
  // A failed import leaves the cache null, so the next call tries the import again.
  if (sequence_abc == nullptr) {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return std::nullopt;
    sequence_abc = PyObject_GetAttrString(abc.get(), "Sequence");  // kept for the process
    if (sequence_abc == nullptr) return std::nullopt;
  }
  // PyObject_IsInstance gives -1 with an error set, 0 or 1. Only -1 becomes nullopt.
  int r = PyObject_IsInstance(value, sequence_abc);
  if (r < 0) return std::nullopt;
  return r == 1;
}

// Returns nullopt with a Python error set on any failure, and the list of strings otherwise.
std::optional<std::vector<std::string>> extract_str_sequence(PyObject* value, const char* name) {
  // A str is itself a Sequence and would be read character by character, so "os" would become
  // ["o", "s"]. It is refused first.
  if (PyUnicode_Check(value)) {
    std::string text = std::string("argument '") + name + "': a str cannot be extracted into a list of str";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return std::nullopt;
  }
  auto sequence = is_sequence(value);
  if (!sequence) return std::nullopt;
  if (!*sequence) {
    std::string text = std::string("argument '") + name + "': " + cannot_cast_text(value, "Sequence");
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return std::nullopt;
  }
  std::vector<std::string> out;
  // The length a sequence reports is only a hint: any object can claim 2**62.
  constexpr Py_ssize_t kMostReserved = 4096;
  // A len of 10 reserves 10 slots and a claimed 2**62 reserves 4096. A failed len is cleared,
  // since the iteration alone decides the contents.
  Py_ssize_t size = PyObject_Size(value);
  if (size < 0) PyErr_Clear();
  else out.reserve(static_cast<std::size_t>(std::min(size, kMostReserved)));
  Ref iter = Ref::steal(PyObject_GetIter(value));
  if (!iter) return std::nullopt;
  // PyIter_Next returns null both at the end and on error. The PyErr_Occurred check after the loop
  // tells the two apart.
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    auto text = extract_str(item.get(), name);
    // One item that is not a str fails the whole call with extract_str's error.
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

// One dict per input, in input order. Duplicates are checked again and listed again, and an empty
// sequence gives [].
PyObject* check_imports(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Firewall.check_imports()", {"imports"}, 1};
    PyObject* a[1];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    return with_firewall(self, [&](FirewallState& fw) -> PyObject* {
      auto paths = extract_str_sequence(a[0], "imports");
      if (!paths) return nullptr;
      Ref list = new_list();
      for (const std::string& path : *paths) {
        fw::ValidationResult result = fw.validator.validate(path);
        Ref dict = new_dict();
        if (!dict_set_str(dict.get(), "import", path) || !dict_set_bool(dict.get(), "allowed", result.allowed()) ||
            !dict_set_str(dict.get(), "status", result.status()) ||
            !dict_set_str(dict.get(), "reason", explain(result).short_reason) ||
            !list_append(list.get(), std::move(dict))) {
          return nullptr;
        }
      }
      return list.release();
    });
  });
}

// Reads the file, extracts its imports and validates each one. Only imports the validator does not
// allow are reported.
PyObject* analyze_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Firewall.analyze_file()", {"file_path"}, 1};
    PyObject* a[1];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    return with_firewall(self, [&](FirewallState& fw) -> PyObject* {
      auto file_path = extract_str(a[0], "file_path");
      if (!file_path) return nullptr;
      auto text = fw::read_utf8_file(*file_path);
      if (!text) {
        // The read error is raised as RuntimeError, with the reader's text after the fixed prefix.
        std::string message = "Failed to parse file: Cannot read file: " + text.error();
        PyErr_SetObject(PyExc_RuntimeError, new_str(message).get());
        return nullptr;
      }
      std::vector<fw::ExtractedImport> imports = fw::extract_imports(*text);
      Ref violations = new_list();
      uint64_t violation_count = 0;
      for (const fw::ExtractedImport& imp : imports) {
        fw::ValidationResult result = fw.validator.validate(imp.module);
        if (result.allowed()) continue;
        Explained why = explain(result);
        Ref v = new_dict();
        bool ok = dict_set_str(v.get(), "import", imp.module) && dict_set_int(v.get(), "line", imp.line) &&
                  dict_set_str(v.get(), "status", result.status()) && dict_set_str(v.get(), "reason", why.reason);
        // Only typosquat violations get a suggestion key.
        if (ok && std::holds_alternative<fw::ValidationResult::Typosquat>(result.value)) {
          ok = dict_set_str(v.get(), "suggestion", why.suggestion);
        }
        if (!ok || !list_append(violations.get(), std::move(v))) return nullptr;
        // Counts only violations that made it into the list, so it always equals len(violations).
        ++violation_count;
      }
      Ref report = new_dict();
      // imports_found counts every extracted import, allowed or not. Three imports that are all
      // allowed give imports_found 3, violations [] and passed True.
      if (!dict_set_str(report.get(), "file_path", *file_path) ||
          !dict_set_int(report.get(), "imports_found", imports.size()) ||
          !dict_set_object(report.get(), "violations", std::move(violations)) ||
          !dict_set_bool(report.get(), "passed", violation_count == 0)) {
        return nullptr;
      }
      KLOG(log::Level::Info, kLogTarget, "File analyzed", log::str("file", *file_path),
           log::u64("violations", violation_count));
      return report.release();
    });
  });
}

PyObject* check_typosquat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Firewall.check_typosquat()", {"package_name"}, 1};
    PyObject* a[1];
    if (!bind_args(sig, args, nargs, kwnames, a)) return nullptr;
    // The check does not read the policy. The wrapper still runs, so a wrong self type is still
    // rejected.
    return with_firewall(self, [&](FirewallState&) -> PyObject* {
      auto name = extract_str(a[0], "package_name");
      if (!name) return nullptr;
      auto found = fw::check_package_typosquat(*name);
      Ref dict = new_dict();
      // With no match, similarity is 0.0, is_typosquat is False and intended_package is "".
      Ref similarity = Ref::steal(require(PyFloat_FromDouble(found ? found->similarity : 0.0), "float"));
      if (!dict_set_bool(dict.get(), "is_typosquat", found.has_value()) ||
          !dict_set_str(dict.get(), "intended_package", found ? found->intended_package : std::string()) ||
          !dict_set_object(dict.get(), "similarity", std::move(similarity))) {
        return nullptr;
      }
      return dict.release();
    });
  });
}

// ---- policy views ----

Ref blocked_pattern_dicts(const fw::Policy& policy) {
  // Returns an empty Ref with the Python error set on the first failed insertion; callers must
  // check before using it.
  Ref list = new_list();
  for (const fw::BlockedPattern& p : policy.blocked_patterns) {
    Ref dict = new_dict();
    if (!dict_set_str(dict.get(), "pattern", p.pattern) || !dict_set_str(dict.get(), "reason", p.reason) ||
        !dict_set_str(dict.get(), "severity", fw::severity_text(p.severity)) ||
        !list_append(list.get(), std::move(dict))) {
      return {};
    }
  }
  return list;
}

// "config_source" and "config_path" follow the policy in force: the file's
// path only while the file's policy is the one being applied.
bool set_config_source(PyObject* dict, const FirewallState& fw) {
  if (!dict_set_str(dict, "config_source", fw.policy_from_file ? "file" : "production_defaults")) return false;
  // Under production defaults the config path is "".
  return dict_set_config_path(dict, fw.policy_from_file ? fw::policy_path(fw.project_root) : std::string());
}

PyObject* policy_mode(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    return with_firewall(self, [](FirewallState& fw) -> PyObject* {
      // Rendered with policy_mode_text, like list_rules and repr; get_policy_info uses
      // policy_mode_name.
      return new_str(fw::policy_mode_text(fw.policy.mode)).release();
    });
  });
}

PyObject* get_blocked_patterns(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    // blocked_pattern_dicts returns an empty Ref on failure, and releasing it yields the null that
    // signals the error.
    return with_firewall(self, [](FirewallState& fw) -> PyObject* { return blocked_pattern_dicts(fw.policy).release(); });
  });
}

PyObject* get_allowed_packages(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    // A copy of the allowed packages as a new list of str, in policy order.
    return with_firewall(self, [](FirewallState& fw) -> PyObject* { return str_list(fw.policy.allowed_packages).release(); });
  });
}

PyObject* list_rules(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    return with_firewall(self, [](FirewallState& fw) -> PyObject* {
      const fw::Policy& p = fw.policy;
      Ref dict = new_dict();
      // Built and checked before the dict is filled, so a failure here returns before any
      // insertion.
      Ref blocked = blocked_pattern_dicts(p);
      if (!blocked) return nullptr;
      PyObject* d = dict.get();
      bool ok = dict_set_str_list(d, "allowed_packages", p.allowed_packages) &&
                dict_set_object(d, "blocked_patterns", std::move(blocked)) &&
                dict_set_str_list(d, "internal_prefixes", p.internal_prefixes) &&
                dict_set_str(d, "policy_mode", fw::policy_mode_text(p.mode)) &&
                dict_set_bool(d, "typo_detection_enabled", p.typo_detection.enabled) &&
                dict_set_bool(d, "atlas_enabled", p.atlas.enabled) && dict_set_str(d, "version", p.version) &&
                set_config_source(d, fw);
      // The && chain stops at the first failed insertion, and the partly filled dict is dropped
      // with its Ref.
      return ok ? dict.release() : nullptr;
    });
  });
}

PyObject* get_policy_info(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    return with_firewall(self, [](FirewallState& fw) -> PyObject* {
      const fw::Policy& p = fw.policy;
      Ref dict = new_dict();
      PyObject* d = dict.get();
      // Reports counts instead of contents, and the mode as policy_mode_name rather than the text
      // form.
      bool ok = dict_set_str(d, "version", p.version) && dict_set_str(d, "mode", fw::policy_mode_name(p.mode)) &&
                dict_set_int(d, "allowed_packages_count", p.allowed_packages.size()) &&
                dict_set_int(d, "blocked_patterns_count", p.blocked_patterns.size()) &&
                dict_set_int(d, "internal_prefixes_count", p.internal_prefixes.size()) &&
                dict_set_bool(d, "typo_detection_enabled", p.typo_detection.enabled) &&
                dict_set_bool(d, "atlas_enabled", p.atlas.enabled) && set_config_source(d, fw);
      return ok ? dict.release() : nullptr;
    });
  });
}

PyObject* firewall_repr(PyObject* self) {
  return guard([&]() -> PyObject* {
    return with_firewall(self, [](FirewallState& fw) -> PyObject* {
      // The root is written as it was given; it is not escaped.
      return new_str("Firewall(project_root='" + fw.project_root + "', mode='" +
                     std::string(fw::policy_mode_text(fw.policy.mode)) + "')")
          .release();
    });
  });
}

// ---- the type ----

template <auto F>
PyCFunction fastcall() {
  // The method table stores every function as a PyCFunction. The METH_FASTCALL | METH_KEYWORDS
  // flag makes the interpreter call it with its real signature. Casting through void (*)() keeps
  // compilers from warning about the function-type cast.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// The first line of each docstring, in the form "name($self, ...)\n--\n\n", is where the
// interpreter takes __text_signature__ from. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"check_import", fastcall<check_import>(), METH_FASTCALL | METH_KEYWORDS,
     "check_import($self, import_path)\n--\n\n"
     "Check if a single import is allowed.\n\n"
     "Args:\n"
     "    import_path: Import path to check (e.g., \"requests\", \"os.system\").\n\n"
     "Returns:\n"
     "    dict: Validation result containing:\n"
     "        - allowed: bool - Whether the import is allowed\n"
     "        - status: str - Status (allowed, blocked, typosquat, unknown)\n"
     "        - reason: str - Explanation for the decision\n"
     "        - suggestion: str - Alternative suggestion if blocked\n\n"
     "Raises:\n"
     "    RuntimeError: If validation fails."},
    {"check_imports", fastcall<check_imports>(), METH_FASTCALL | METH_KEYWORDS,
     "check_imports($self, imports)\n--\n\n"
     "Check multiple imports at once.\n\n"
     "Args:\n"
     "    imports: List of import paths to check.\n\n"
     "Returns:\n"
     "    list[dict]: List of validation results."},
    {"analyze_file", fastcall<analyze_file>(), METH_FASTCALL | METH_KEYWORDS,
     "analyze_file($self, file_path)\n--\n\n"
     "Analyze a Python file for import violations.\n\n"
     "Args:\n"
     "    file_path: Path to the Python file to analyze.\n\n"
     "Returns:\n"
     "    dict: Analysis report containing:\n"
     "        - file_path: str - The analyzed file\n"
     "        - imports_found: int - Number of imports found\n"
     "        - violations: list[dict] - List of violations\n"
     "        - passed: bool - Whether the file passed validation\n\n"
     "Raises:\n"
     "    RuntimeError: If file parsing fails."},
    {"check_typosquat", fastcall<check_typosquat>(), METH_FASTCALL | METH_KEYWORDS,
     "check_typosquat($self, package_name)\n--\n\n"
     "Check for typosquatting (misspelled package names).\n\n"
     "Args:\n"
     "    package_name: Package name to check.\n\n"
     "Returns:\n"
     "    dict: Typosquat check result containing:\n"
     "        - is_typosquat: bool - Whether this looks like a typo\n"
     "        - intended_package: str - What package was probably intended\n"
     "        - distance: int - Edit distance"},
    {"get_blocked_patterns", get_blocked_patterns, METH_NOARGS,
     "get_blocked_patterns($self)\n--\n\n"
     "Get the list of blocked patterns.\n\n"
     "Returns:\n"
     "    list[str]: List of blocked import patterns."},
    {"get_policy_info", get_policy_info, METH_NOARGS,
     "get_policy_info($self)\n--\n\nGet policy information for debugging"},
    {"list_rules", list_rules, METH_NOARGS,
     "list_rules($self)\n--\n\n"
     "List all firewall rules and policies.\n\n"
     "Returns:\n"
     "    dict: Complete firewall configuration including:\n"
     "        - allowed_packages: list[str] - Explicitly allowed packages\n"
     "        - blocked_patterns: list[dict] - Blocked patterns with reasons\n"
     "        - internal_prefixes: list[str] - Internal module prefixes\n"
     "        - policy_mode: str - Current policy mode\n"
     "        - config_source: str - Where config was loaded from"},
    {"get_allowed_packages", get_allowed_packages, METH_NOARGS,
     "get_allowed_packages($self)\n--\n\n"
     "Get the list of allowed packages.\n\n"
     "Returns:\n"
     "    list[str]: List of explicitly allowed packages."},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes policy_mode read-only.
PyGetSetDef kGetSet[] = {
    {"policy_mode", policy_mode, nullptr,
     "Get the current policy mode.\n\n"
     "Returns:\n"
     "    str: Policy mode (\"strict\", \"audit_only\", or \"disabled\").",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* create_type() {
  // Non-const because the slot field is a void*.
  static char doc[] =
      "Firewall(project_root)\n--\n\n"
      "Firewall - Python interface to the Kolma Dependency Firewall.\n\n"
      "Validates imports against security policies, detects typosquatting,\n"
      "and enforces dependency rules.\n\n"
      "# Example\n\n"
      "```python\n"
      "firewall = Firewall(\"/path/to/project\")\n"
      "result = firewall.check_import(\"os.system\")  # Returns blocked\n"
      "```";
  static PyType_Slot slots[] = {
      {Py_tp_doc, doc},
      {Py_tp_new, reinterpret_cast<void*>(firewall_new)},
      {Py_tp_repr, reinterpret_cast<void*>(firewall_repr)},
      {Py_tp_dealloc, reinterpret_cast<void*>(firewall_dealloc)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  // The object size is that of the NativeObject that wraps FirewallState, so every instance has
  // room for the state.
  return make_heap_type("builtins.Firewall", sizeof(FirewallObject), 0, slots);
}

}  // namespace

// Created on the first call and cached. A failed creation leaves the cache null, so the next call
// tries again.
PyTypeObject* firewall_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = create_type();
  return type;
}

int add_firewall_class(PyObject* module) {
  PyTypeObject* type = firewall_type();
  // -1 with the error from type creation still set.
  if (type == nullptr) return -1;
  return add_public_name(module, "Firewall", reinterpret_cast<PyObject*>(type));
}

}  // namespace kolma::py
