// Choosing the FastAPI endpoint that a request (method and path) addresses.
// An endpoint's template is the URL a client calls: its router's prefix
// joined with its route path. Only templates that match the request compete;
// among those a point score picks the most specific, the earlier in the
// source on a tie.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "atlas/artifact.hpp"
#include "atlas/error.hpp"

namespace kolma::atlas {

// The router prefix joined with the route path by exactly one "/"; an absent
// or empty prefix adds nothing. Absent without a route path.
std::optional<std::string> endpoint_path_template(const Artifact& endpoint);

// Whether a template's segments take the request's: equal segment counts, each
// literal segment byte-equal, a plain {name} or {name:str} taking any one
// segment, {name:int} digits, {name:float} a decimal number, {name:uuid} the
// 8-4-4-4-12 hexadecimal groups with each dash optional (or each the
// parameter's own text), and a final {name:path} one or more remaining
// segments. A converter of another name is one the application registered
// itself: its parameter takes any one segment, as a plain one does.
bool template_matches(std::string_view path_template, std::string_view request_path);

// The point score of a template for a request path (higher is more specific):
// 100 for equal texts once outer "/" are stripped, 50 for equal segment
// counts, 10 per equal literal segment, -5 per plain {name} parameter.
int32_t route_score(std::string_view path_template, std::string_view request_path);

// True when `a` comes before `b` in the source: by file path bytes, then line.
bool compare_endpoint_location(const Artifact& a, const Artifact& b);

// The endpoint (from `endpoints`, in index order) for the request, or
// AtlasError::Unavailable: nothing matched, the best score is under 10, or
// (strict) several share the best score.
Result<const Artifact*> select_route(std::span<const Artifact* const> endpoints, std::string_view method,
                                     std::string_view path, bool strict);

}  // namespace kolma::atlas
