/*
 * Runs a FastAPI analysis on the engine, writes the report as JSON and converts it with
 * json_to_py. An analysis error is raised through raise_atlas_error.
 */
#include "py/fastapi_reports.hpp"

#include "atlas/analysis/fastapi/router_topology.hpp"
#include "atlas/analysis/fastapi/scaling_analysis.hpp"
#include "py/binding_error.hpp"
#include "py/convert.hpp"

namespace kolma::py {

namespace {

template <class Report>
PyObject* report_dict(atlas::Result<Report> report, Json (*write)(const Report&)) {
  // A failed analysis never reaches the writer.
  if (!report) return raise_atlas_error(std::move(report.error()));
  // A null result from json_to_py passes through with its Python error already set.
  return json_to_py(write(*report)).release();
}

}  // namespace

PyObject* router_topology_result(atlas::Atlas& engine) {
  return report_dict(atlas::analyze_fastapi_router_topology(engine), atlas::write_router_topology_json);
}

PyObject* scaling_report_result(atlas::Atlas& engine) {
  return report_dict(atlas::analyze_fastapi_scaling(engine), atlas::write_scaling_report_json);
}

}  // namespace kolma::py
