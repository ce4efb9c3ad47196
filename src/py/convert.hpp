// Conversion of engine results into plain Python objects. Creation failures
// of the interpreter are internal failures (thrown, caught at the entry
// point); insertion failures return false with the Python error pending.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/artifact.hpp"
#include "atlas/span_hit.hpp"
#include "py/binding/ref.hpp"

namespace kolma::py {

using Json = nlohmann::json;

Ref new_str(std::string_view text);
Ref new_int(uint64_t value);
Ref new_list(std::size_t size = 0);
Ref new_dict();

// A JSON value as Python objects; dict keys come in ascending byte order.
// Null with the Python error set on failure, KeyboardInterrupt included.
Ref json_to_py(const Json& value);
Ref artifacts_to_py(const std::vector<atlas::Artifact>& artifacts);

// Span hits as the JSON array the span queries return.
std::expected<Json, std::string> span_hits_to_json(const std::vector<atlas::SpanHit>& hits);
// The same list of dicts that json_to_py(span_hits_to_json(hits)) gives,
// built without the JSON step: a grep can return tens of thousands of hits.
// Fails, building nothing, when a path is not valid UTF-8.
std::expected<Ref, std::string> span_hits_to_py(const std::vector<atlas::SpanHit>& hits);
// "score": the 32-bit value widened exactly, or null when not finite.
void serialize_score(Json& object, float score);

bool dict_set_object(PyObject* dict, const char* key, Ref value);
bool dict_set_str(PyObject* dict, const char* key, std::string_view value);
bool dict_set_opt_str(PyObject* dict, const char* key, const std::optional<std::string>& value);
bool dict_set_str_list(PyObject* dict, const char* key, const std::vector<std::string>& values);
bool dict_set_int(PyObject* dict, const char* key, uint64_t value);
bool dict_set_float(PyObject* dict, const char* key, double value);
bool dict_set_bool(PyObject* dict, const char* key, bool value);
bool dict_set_line_range(PyObject* dict, const char* key, uint32_t start, uint32_t end);
bool dict_set_line_number(PyObject* dict, std::optional<uint32_t> line);
bool dict_set_duration_ms(PyObject* dict, uint64_t ms);
bool dict_set_artifacts_by_kind(PyObject* dict, Ref by_kind);
bool dict_set_config_path(PyObject* dict, std::string path);
bool list_append(PyObject* list, Ref value);

Ref str_list(const std::vector<std::string>& values);

}  // namespace kolma::py
