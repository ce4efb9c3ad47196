/*
 * Builds Python str, int, float, list, dict and tuple objects from engine values: JSON trees,
 * artifacts, span hits and single dict fields. Each builder hands back a Ref that owns one new
 * reference, and each creation call goes through require. The dict_set_* and list_append helpers
 * report a failed insertion as false, and their callers pass that on as an empty Ref or nullptr.
 * span_hits_to_py rebuilds by hand what span_hits_to_json followed by json_to_py produces, so both
 * routes must keep the same keys, key order and null rules; serialize_score and the isfinite test
 * in span_hits_to_py carry the same score rule.
 */
#include "py/convert.hpp"

#include <cmath>

#include "atlas/error.hpp"
#include "core/utf8.hpp"
#include "py/binding/panic.hpp"

namespace kolma::py {

// The "replace" handler puts U+FFFD in place of each invalid sequence, so decoding fails only when
// the interpreter cannot allocate.
Ref new_str(std::string_view text) {
  // Engine texts are UTF-8; a stray invalid byte must not turn into a crash.
  PyObject* o = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  return Ref::steal(require(o, "str"));
}
Ref new_int(uint64_t value) { return Ref::steal(require(PyLong_FromUnsignedLongLong(value), "int")); }
Ref new_list(std::size_t size) { return Ref::steal(require(PyList_New(static_cast<Py_ssize_t>(size)), "list")); }
Ref new_dict() { return Ref::steal(require(PyDict_New(), "dict")); }

// The list is created at its final length and PyList_SET_ITEM steals each released reference, so
// every slot is filled exactly once before the list is returned.
Ref str_list(const std::vector<std::string>& values) {
  Ref list = new_list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(values[i]).release());
  }
  return list;
}

// Recursive. nlohmann keeps non-negative integers as number_unsigned and negative ones as
// number_integer, so 5 goes through new_int and -5 through PyLong_FromLongLong. A failure anywhere
// returns an empty Ref up through every level.
Ref json_to_py(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return Ref::borrow(Py_None);
    case Json::value_t::boolean: return Ref::borrow(v.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_unsigned: return new_int(v.get<uint64_t>());
    case Json::value_t::number_integer:
      return Ref::steal(require(PyLong_FromLongLong(v.get<int64_t>()), "int"));
    case Json::value_t::number_float: return Ref::steal(require(PyFloat_FromDouble(v.get<double>()), "float"));
    case Json::value_t::string: return new_str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      Ref list = new_list();
      for (const Json& item : v) {
        // A report can list as many entries as the index has rows.
        if (PyErr_CheckSignals() < 0) return {};
        Ref converted = json_to_py(item);
        if (!converted) return {};
        // PyList_Append takes its own reference, so the moved Ref can drop its reference
        // afterwards.
        if (!list_append(list.get(), std::move(converted))) return {};
      }
      return list;
    }
    case Json::value_t::object: {
      Ref dict = new_dict();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Ref converted = json_to_py(it.value());
        if (!converted) return {};
        Ref key = new_str(it.key());
        if (PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) return {};
      }
      return dict;
    }
    // Covers the remaining value types, binary data included, which become None.
    default: return Ref::borrow(Py_None);
  }
}

// Each artifact gives one dict. The && chain stops at the first failed insertion, and the Python
// error stays set. Optional fields become None, and the kind and path are stored as their display
// texts.
Ref artifacts_to_py(const std::vector<atlas::Artifact>& artifacts) {
  Ref list = new_list(artifacts.size());
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    const atlas::Artifact& a = artifacts[i];
    Ref d = new_dict();
    PyObject* o = d.get();
    bool ok = dict_set_str(o, "symbol_name", a.symbol_name) && dict_set_str(o, "qualified_name", a.qualified_name) &&
              dict_set_str(o, "kind", atlas::artifact_kind_text(a.kind)) &&
              dict_set_str(o, "file_path", atlas::path_to_display(a.file_path)) &&
              dict_set_str(o, "module_path", a.module_path) && dict_set_int(o, "line_start", a.line_start) &&
              dict_set_int(o, "line_end", a.line_end) && dict_set_opt_str(o, "signature", a.signature) &&
              dict_set_opt_str(o, "docstring", a.docstring) && dict_set_opt_str(o, "feature", a.feature) &&
              dict_set_opt_str(o, "hash", a.hash) && dict_set_opt_str(o, "http_method", a.http_method) &&
              dict_set_opt_str(o, "route_path", a.route_path) && dict_set_opt_str(o, "router_prefix", a.router_prefix) &&
              dict_set_str_list(o, "direct_dependencies", a.direct_dependencies) &&
              dict_set_str_list(o, "dependency_chain", a.dependency_chain) &&
              dict_set_str_list(o, "security_dependencies", a.security_dependencies) &&
              dict_set_str_list(o, "tags", a.tags);
    if (!ok) return {};
    // d.release() hands the dict's only reference to the slot, because PyList_SET_ITEM steals it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

// Widening is exact, so 0.1f is stored as 0.100000001490116119384765625 and not as 0.1. NaN and
// ±infinity have no JSON form and are written as null.
void serialize_score(Json& object, float score) {
  if (!std::isfinite(score)) object["score"] = nullptr;
  else object["score"] = static_cast<double>(score);
}

std::expected<Json, std::string> span_hits_to_json(const std::vector<atlas::SpanHit>& hits) {
  Json array = Json::array();
  for (const atlas::SpanHit& h : hits) {
    const std::string& path = h.file_path.native();
    // One path that is not valid UTF-8 fails the whole call, and the hits before it are discarded.
    if (!core::is_valid_utf8(path)) return std::unexpected<std::string>("path contains invalid UTF-8 characters");
    Json o = Json::object();
    o["evidence_type"] = atlas::evidence_type_text(h.evidence_type);
    o["file_path"] = path;
    // Missing kind and snippet become JSON null, which json_to_py turns into None.
    o["kind"] = h.kind ? Json(*h.kind) : Json(nullptr);
    o["line_end"] = h.line_end;
    o["line_start"] = h.line_start;
    serialize_score(o, h.score);
    o["snippet"] = h.snippet ? Json(*h.snippet) : Json(nullptr);
    array.push_back(std::move(o));
  }
  return array;
}

// Every path is checked before the first Python object is created, so a failure leaves nothing
// half-built and no Python error set.
std::expected<Ref, std::string> span_hits_to_py(const std::vector<atlas::SpanHit>& hits) {
  for (const atlas::SpanHit& h : hits) {
    if (!core::is_valid_utf8(h.file_path.native()))
      return std::unexpected<std::string>("path contains invalid UTF-8 characters");
  }
  // The seven keys are made once per call (not kept between calls), so their
  // hashes are computed once instead of once per hit.
  static constexpr const char* kKeys[] = {"evidence_type", "file_path", "kind", "line_end", "line_start", "score",
                                          "snippet"};
  Ref keys[std::size(kKeys)];
  for (std::size_t k = 0; k < std::size(kKeys); ++k) keys[k] = new_str(kKeys[k]);
  // Every hit dict shares one of these two strings. Any evidence type other than Artifact gets the
  // Grep text.
  Ref evidence[2] = {new_str(atlas::evidence_type_text(atlas::EvidenceType::Artifact)),
                     new_str(atlas::evidence_type_text(atlas::EvidenceType::Grep))};
  auto opt = [](const std::optional<std::string>& v) { return v ? new_str(*v) : Ref::borrow(Py_None); };

  Ref list = new_list(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const atlas::SpanHit& h = hits[i];
    // Follows serialize_score: a finite float widens exactly, and NaN or infinity becomes None.
    Ref score = std::isfinite(h.score) ? Ref::steal(require(PyFloat_FromDouble(static_cast<double>(h.score)), "float"))
                                       : Ref::borrow(Py_None);
    // Ascending key order, as the JSON route gives it.
    Ref values[] = {evidence[h.evidence_type == atlas::EvidenceType::Artifact ? 0 : 1],
                    new_str(h.file_path.native()),
                    opt(h.kind),
                    new_int(h.line_end),
                    new_int(h.line_start),
                    std::move(score),
                    opt(h.snippet)};
    Ref d = new_dict();
    for (std::size_t k = 0; k < std::size(kKeys); ++k) {
      // PyDict_SetItem adds its own references to key and value. On failure the expected holds an
      // empty Ref, not an error string, and the Python error is left set.
      if (PyDict_SetItem(d.get(), keys[k].get(), values[k].get()) < 0) return Ref{};
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list;
}

// The key is a new str on every call. The dict takes its own reference to the value, so the value
// outlives the Ref passed in.
bool dict_set_object(PyObject* dict, const char* key, Ref value) {
  Ref k = new_str(key);
  return PyDict_SetItem(dict, k.get(), value.get()) == 0;
}
bool dict_set_str(PyObject* dict, const char* key, std::string_view value) {
  return dict_set_object(dict, key, new_str(value));
}
bool dict_set_opt_str(PyObject* dict, const char* key, const std::optional<std::string>& value) {
  return dict_set_object(dict, key, value ? new_str(*value) : Ref::borrow(Py_None));
}
bool dict_set_str_list(PyObject* dict, const char* key, const std::vector<std::string>& values) {
  return dict_set_object(dict, key, str_list(values));
}
bool dict_set_int(PyObject* dict, const char* key, uint64_t value) { return dict_set_object(dict, key, new_int(value)); }
bool dict_set_float(PyObject* dict, const char* key, double value) {
  return dict_set_object(dict, key, Ref::steal(require(PyFloat_FromDouble(value), "float")));
}
bool dict_set_bool(PyObject* dict, const char* key, bool value) {
  return dict_set_object(dict, key, Ref::borrow(value ? Py_True : Py_False));
}
// Stored as a 2-tuple of ints: start 10 and end 12 give (10, 12).
bool dict_set_line_range(PyObject* dict, const char* key, uint32_t start, uint32_t end) {
  Ref s = new_int(start), e = new_int(end);
  Ref t = Ref::steal(require(PyTuple_Pack(2, s.get(), e.get()), "tuple"));
  return dict_set_object(dict, key, std::move(t));
}
bool dict_set_line_number(PyObject* dict, std::optional<uint32_t> line) {
  // An absent line is stored as None under the fixed key "line_number".
  return dict_set_object(dict, "line_number", line ? new_int(*line) : Ref::borrow(Py_None));
}
bool dict_set_duration_ms(PyObject* dict, uint64_t ms) { return dict_set_int(dict, "duration_ms", ms); }
bool dict_set_artifacts_by_kind(PyObject* dict, Ref by_kind) {
  return dict_set_object(dict, "artifacts_by_kind", std::move(by_kind));
}
// An empty path is stored as "", which set_config_source relies on when defaults are in force.
bool dict_set_config_path(PyObject* dict, std::string path) { return dict_set_str(dict, "config_path", path); }
bool list_append(PyObject* list, Ref value) { return PyList_Append(list, value.get()) == 0; }

}  // namespace kolma::py
