// Decorators condensed into tags ("http_get", "fastapi_route",
// "router_app", "property", ...), the route path they offer, and the FastAPI
// roles those tags stand for.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/parser/ast_access.hpp"
#include "atlas/parser/parsed_file.hpp"

namespace kolma::atlas::parser {

struct DecoratorTags {
  std::vector<std::string> tags;
  // The candidate of the last route decorator offering one (absent when none
  // does); only without any route decorator, the candidate of the last
  // decorator offering one.
  std::optional<std::string> route_path;
};

// All decorators of a class or function node, top to bottom.
Result<DecoratorTags> decorator_tags(Ast& ast, PyObject* node);

// One decorator expression; appends its tags and returns its candidate: the
// first positional argument of a call when it is a string constant, or for a
// route decorator called without positional arguments its `path=` string.
Result<std::optional<std::string>> decorator_to_tags(Ast& ast, PyObject* decorator, std::vector<std::string>& tags);

// Each role at most once, in the order route, middleware, lifespan startup, lifespan shutdown.
std::vector<FastapiRole> fastapi_roles_from_tags(const std::vector<std::string>& tags);

// validator / field_validator / model_validator, bare, dotted or called.
Result<bool> is_validator_decorator(Ast& ast, PyObject* decorator);

// The seven lower-case HTTP method names a route decorator may use.
bool is_http_method(std::string_view lowered);

}  // namespace kolma::atlas::parser
