/*
 * Python-side bodies of the import-graph and change-impact methods. Each calls one engine query,
 * raises its error if it failed, and otherwise converts the result: file lists become lists of
 * str, cycles a list of such lists, and impact reports a dict. report_to_py builds the
 * affected-items list first and attaches it last to the outer dict, whose keys depend on whether a
 * file or a function was analysed.
 */
#include "py/atlas_impact.hpp"

#include <string>
#include <utility>
#include <vector>

#include "atlas/impact_queries.hpp"
#include "atlas/import_queries.hpp"
#include "py/binding_error.hpp"
#include "py/convert.hpp"

namespace kolma::py {

namespace {

// Takes the Result by value, so the error can be moved out into raise_atlas_error.
PyObject* file_list(atlas::Result<std::vector<std::string>> files) {
  if (!files) return raise_atlas_error(std::move(files.error()));
  return str_list(*files).release();
}

// The two reports share their model but not their dict: the function report
// adds the caller and endpoint counts and a line number per item.
enum class ReportForm { File, Function };

// Both forms have target, risk_level, test_files, summary and affected_items. File reports add
// direct_importers and transitive_importers; function reports add direct_callers,
// transitive_callers, api_endpoints and a line_number per item.
PyObject* report_to_py(const atlas::ImpactReport& r, ReportForm form) {
  const bool function = form == ReportForm::Function;
  Ref items = new_list();
  for (const atlas::AffectedItem& item : r.affected_items) {
    Ref d = new_dict();
    PyObject* o = d.get();
    bool ok = dict_set_str(o, "qualified_name", item.qualified_name) && dict_set_str(o, "file_path", item.file_path) &&
              dict_set_str(o, "impact_type", atlas::impact_type_text(item.impact_type)) &&
              dict_set_int(o, "distance", item.distance) && (!function || dict_set_line_number(o, item.line_number));
    // On any failed insert the items built so far are dropped with their Refs, and null is
    // returned.
    if (!ok || !list_append(items.get(), std::move(d))) return nullptr;
  }
  Ref d = new_dict();
  PyObject* o = d.get();
  bool ok = dict_set_str(o, "target", r.target) && dict_set_str(o, "risk_level", atlas::risk_level_text(r.risk_level));
  if (function) {
    ok = ok && dict_set_int(o, "direct_callers", r.direct_callers) &&
         dict_set_int(o, "transitive_callers", r.transitive_callers) && dict_set_int(o, "test_files", r.test_files) &&
         dict_set_int(o, "api_endpoints", r.api_endpoints);
  } else {
    ok = ok && dict_set_int(o, "direct_importers", r.direct_importers) &&
         dict_set_int(o, "transitive_importers", r.transitive_importers) && dict_set_int(o, "test_files", r.test_files);
  }
  ok = ok && dict_set_str(o, "summary", r.summary) && dict_set_object(o, "affected_items", std::move(items));
  return ok ? d.release() : nullptr;
}

}  // namespace

PyObject* atlas_get_dependents(atlas::Atlas& engine, std::string_view file_path) {
  return file_list(atlas::get_dependents(engine, file_path));
}

PyObject* atlas_get_dependencies(atlas::Atlas& engine, std::string_view file_path) {
  return file_list(atlas::get_dependencies(engine, file_path));
}

PyObject* atlas_detect_cycles(atlas::Atlas& engine) {
  auto cycles = atlas::detect_cycles(engine);
  if (!cycles) return raise_atlas_error(std::move(cycles.error()));
  Ref list = new_list(cycles->size());
  // Each cycle becomes its own str list, whose reference PyList_SET_ITEM takes over for slot i.
  for (std::size_t i = 0; i < cycles->size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), str_list((*cycles)[i]).release());
  }
  return list.release();
}

PyObject* atlas_analyze_file_impact(atlas::Atlas& engine, std::string_view file_path) {
  auto report = atlas::analyze_file_impact(engine, file_path);
  if (!report) return raise_atlas_error(std::move(report.error()));
  return report_to_py(*report, ReportForm::File);
}

PyObject* atlas_analyze_function_impact(atlas::Atlas& engine, std::string_view qualified_name) {
  auto report = atlas::analyze_function_impact(engine, qualified_name);
  if (!report) return raise_atlas_error(std::move(report.error()));
  return report_to_py(*report, ReportForm::Function);
}

}  // namespace kolma::py
