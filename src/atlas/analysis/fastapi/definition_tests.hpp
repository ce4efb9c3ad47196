// How the scaling rules and the router topology classify one parsed
// definition. Every rule names, scopes and looks up a definition through
// these, so all findings agree on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "atlas/analysis/fastapi/located_definition.hpp"
#include "atlas/analysis/fastapi/scaling_policy.hpp"

namespace kolma::atlas {

// Module path, the class chain and the bare name, dot-joined; without a
// module path the rest alone. It is the caller text under which the scan
// stored the definition's own calls.
std::string qualified_name(const LocatedDefinition& def);

// A FastAPI route handler: the route role or the "fastapi_route" tag.
bool is_endpoint(const LocatedDefinition& def);
bool is_middleware(const LocatedDefinition& def);
// A startup or shutdown handler.
bool is_lifespan_handler(const LocatedDefinition& def);

// Endpoint, middleware or lifespan by the first role that fits; everything
// else, classes and constants included, is a dependency.
ScopeKind definition_scope(const LocatedDefinition& def);

// The variable of the first non-empty "router_" tag (a view into the tag).
std::optional<std::string_view> router_tag_name(const LocatedDefinition& def);

}  // namespace kolma::atlas
