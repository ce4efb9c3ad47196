// How a FastAPI project's routes are grouped: the router of every route
// handler, each router's prefix and modules, and which routers are taken to
// be mounted in which, inferred from their prefixes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/analysis/fastapi/located_definition.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

class Atlas;

struct TopologyEndpoint {
  std::string qualified_name;
  std::string file_path;
  std::vector<std::string> http_methods;  // lower case, ascending, each once
  std::optional<std::string> route_path;
  std::optional<std::string> router_prefix;

  bool operator==(const TopologyEndpoint&) const = default;
};

// A router is one variable of one module. It is named by its variable, or
// by "<module_path>.<variable>" where several modules use that variable;
// handlers without a router variable form the router "unscoped".
struct RouterInfo {
  std::string name;
  std::vector<std::string> modules;      // ascending
  std::vector<std::string> includes;     // names of the routers mounted in this one, ascending
  std::vector<TopologyEndpoint> endpoints;  // ascending by qualified name, stable
  std::optional<std::string> prefix;
  bool is_app = false;  // the handlers were declared on a variable named "app"

  bool operator==(const RouterInfo&) const = default;
};

struct RouterTopologyReport {
  std::vector<RouterInfo> routers;                 // ascending by name
  std::vector<TopologyEndpoint> direct_app_routes;  // ascending by qualified name, stable
};

// Fails only when interrupted; a project without routes gives two empty
// lists.
Result<RouterTopologyReport> build_router_topology(const std::vector<LocatedDefinition>& definitions);

// The engine operation: staleness gate, collection, topology.
Result<RouterTopologyReport> analyze_fastapi_router_topology(Atlas& atlas);

// The report as the JSON object Python receives ("routers",
// "direct_app_routes").
nlohmann::json write_router_topology_json(const RouterTopologyReport& report);

}  // namespace kolma::atlas
