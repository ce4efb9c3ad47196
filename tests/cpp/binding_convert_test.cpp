// Result conversion needs the interpreter; the test binary runs one.
#include <Python.h>
#include <doctest/doctest.h>

#include <cmath>
#include <limits>

#include "core/host_interrupt.hpp"
#include "gil.hpp"
#include "py/atlas_capsule.hpp"
#include "py/convert.hpp"

using namespace kolma;
using kolma::py::Json;
using kolma_test::Gil;

namespace {


// Returns Python's repr of `o` as UTF-8 and releases the new reference that PyObject_Repr
// returned.
std::string py_repr(PyObject* o) {
  PyObject* r = PyObject_Repr(o);
  std::string out = PyUnicode_AsUTF8(r);
  Py_DECREF(r);
  return out;
}

}  // namespace

// Object keys come out sorted (a, m, z, and b before y in the nested object). The uint64 maximum
// stays an exact Python int instead of becoming a float.
TEST_CASE("json_to_py orders keys and keeps numbers exact") {
  Gil gil;
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = Json::array({std::numeric_limits<uint64_t>::max(), -5, 1.5, nullptr, true, "t"});
  v["m"] = Json::object({{"y", 1}, {"b", 2}});
  py::Ref o = py::json_to_py(v);
  REQUIRE(o);
  CHECK(py_repr(o.get()) == "{'a': [18446744073709551615, -5, 1.5, None, True, 't'], 'm': {'b': 2, 'y': 1}, 'z': 1}");
}

TEST_CASE("span hits become ordered dicts with exact scores") {
  Gil gil;
  std::vector<atlas::SpanHit> hits(2);
  hits[0].file_path = "a.py";
  // 0.1f widened to double prints as 0.10000000149011612, which shows the float's value is passed
  // through without rounding.
  hits[0].score = 0.1f;
  hits[0].kind = "function";
  hits[0].line_start = 3;
  hits[0].line_end = 4;
  hits[0].evidence_type = atlas::EvidenceType::Artifact;
  hits[1].file_path = "b.py";
  // A NaN score becomes None. The other fields left unset show their defaults: 'grep', None and
  // zero lines.
  hits[1].score = std::nanf("");
  auto json = py::span_hits_to_json(hits);
  REQUIRE(json);
  py::Ref o = py::json_to_py(*json);
  CHECK(py_repr(o.get()) ==
        "[{'evidence_type': 'artifact', 'file_path': 'a.py', 'kind': 'function', 'line_end': 4, 'line_start': 3, "
        "'score': 0.10000000149011612, 'snippet': None}, {'evidence_type': 'grep', 'file_path': 'b.py', 'kind': None, "
        "'line_end': 0, 'line_start': 0, 'score': None, 'snippet': None}]");

  // The direct conversion must give the same repr as going through JSON.
  py::Ref direct = py::span_hits_to_py(hits).value();
  CHECK(py_repr(direct.get()) == py_repr(o.get()));

  // 0xff is not valid UTF-8, so both routes fail; the JSON route reports the reason as a message.
  hits[1].file_path = std::string("bad\xff.py");
  CHECK_FALSE(py::span_hits_to_py(hits).has_value());
  auto failed = py::span_hits_to_json(hits);
  REQUIRE_FALSE(failed);
  CHECK(failed.error() == "path contains invalid UTF-8 characters");
}

// The keys come in a fixed order that is not alphabetical, unlike json_to_py's sorted keys. Unset
// optional fields become None and empty lists become [].
TEST_CASE("artifacts_to_py gives 18 keys in order, None and [] for empties") {
  Gil gil;
  atlas::Artifact a;
  a.symbol_name = "T";
  a.qualified_name = "m.T";
  a.kind = atlas::ArtifactKind::TypeAlias;
  a.file_path = "m.py";
  a.module_path = "m";
  a.tags = {"x"};
  py::Ref list = py::artifacts_to_py({a});
  REQUIRE(list);
  CHECK(py_repr(list.get()) ==
        "[{'symbol_name': 'T', 'qualified_name': 'm.T', 'kind': 'type_alias', 'file_path': 'm.py', 'module_path': 'm', "
        "'line_start': 0, 'line_end': 0, 'signature': None, 'docstring': None, 'feature': None, 'hash': None, "
        "'http_method': None, 'route_path': None, 'router_prefix': None, 'direct_dependencies': [], "
        "'dependency_chain': [], 'security_dependencies': [], 'tags': ['x']}]");
  // An empty input gives an empty list, not a null reference.
  CHECK(PyList_GET_SIZE(py::artifacts_to_py({}).get()) == 0);
}

TEST_CASE("a report's conversion stops at a pending Ctrl-C") {
  Gil gil;
  atlas::TruthCapsule capsule;
  // Three unresolved edges give the conversion a loop in which to meet the pending interrupt.
  capsule.unresolved.resize(3, atlas::UnresolvedEdge{"call_edge", "f", std::nullopt});
  // As the host's SIGINT handler does, once before each conversion.
  PyErr_SetInterrupt();
  auto value = py::truth_capsule_to_json(capsule);
  REQUIRE_FALSE(value.has_value());
  CHECK(value.error().get_if<atlas::AtlasError::Interrupted>() != nullptr);
  REQUIRE(core::host_interrupt::restore());
  CHECK(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  PyErr_Clear();

  // restore and PyErr_Clear have used up the first interrupt, so this conversion succeeds. The
  // second PyErr_SetInterrupt then makes json_to_py return a null Ref with KeyboardInterrupt set.
  value = py::truth_capsule_to_json(capsule);
  REQUIRE(value.has_value());
  PyErr_SetInterrupt();
  CHECK_FALSE(py::json_to_py(*value));
  CHECK(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  PyErr_Clear();
}
