// Blocking and CPU-bound calls made by endpoints, the middleware rules
// (BaseHTTPMiddleware classes, a layer limit, blocking calls in middleware)
// and the middleware stack of the report.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "atlas/analysis/fastapi/rules_support.hpp"

namespace kolma::atlas {

void apply_endpoint_call_rules(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& definitions,
                               const CallGraph& graph, ScalingReport& report);

// The middleware rules when they are on, and the middleware stack always.
void apply_middleware_rules(const FastapiScalingPolicy& policy, const std::vector<LocatedDefinition>& definitions,
                            const CallGraph& graph, ScalingReport& report);

// Stable, by file, then first line, then qualified name.
void sort_middleware_stack(std::vector<MiddlewareStackEntry>& entries);

void write_middleware_stack(nlohmann::json& report, const std::vector<MiddlewareStackEntry>& entries);

}  // namespace kolma::atlas
