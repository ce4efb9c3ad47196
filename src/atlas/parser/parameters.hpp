// Parameters of one function with the FastAPI facts the index needs about
// each: dependency target, security, background tasks, request body, and
// the names its annotation mentions. Also the generator test.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/parser/ast_access.hpp"
#include "atlas/parser/module_tables.hpp"
#include "atlas/parser/parsed_file.hpp"

namespace kolma::atlas::parser {

struct DependencyTarget {
  std::string target;
  bool is_security = false;
};

struct DependencyFacts {
  std::optional<std::string> dependency;
  bool is_dependency = false;
  bool is_background_tasks = false;
  bool is_security = false;
};

struct BodyFacts {
  bool is_body = false;
  uint8_t body_embed = kBodyEmbedUnset;
};

Result<std::vector<Parameter>> extract_parameters(Ast& ast, PyObject* function, const ModuleTables& tables);

// `annotation` and `default_node` may be null.
Result<DependencyFacts> parameter_dependency(Ast& ast, PyObject* annotation, PyObject* default_node,
                                             const ModuleTables& tables);

// Annotated[T, ..., Depends(x), ...]: the first Depends/Security target.
Result<std::optional<DependencyTarget>> annotated_dependency(Ast& ast, PyObject* node);

// Depends(x) / Security(x) with a positional argument.
Result<std::optional<DependencyTarget>> depends_target(Ast& ast, PyObject* call);

Result<BodyFacts> body_marker(Ast& ast, PyObject* annotation, PyObject* default_node);
Result<uint8_t> body_embed_flag(Ast& ast, PyObject* call);

Status collect_annotation_names(Ast& ast, PyObject* node, std::vector<std::string>& names);

// Yields inside nested functions and classes do not count.
Result<bool> function_contains_yield(Ast& ast, PyObject* function);
Result<bool> node_contains_yield(Ast& ast, PyObject* node);

}  // namespace kolma::atlas::parser
