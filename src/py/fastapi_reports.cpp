#include "py/fastapi_reports.hpp"

#include "atlas/analysis/fastapi/router_topology.hpp"
#include "py/binding_error.hpp"
#include "py/convert.hpp"

namespace kolma::py {

PyObject* router_topology_result(atlas::Atlas& engine) {
  auto report = atlas::analyze_fastapi_router_topology(engine);
  if (!report) return raise_atlas_error(std::move(report.error()));
  return json_to_py(atlas::write_router_topology_json(*report)).release();
}

}  // namespace kolma::py
