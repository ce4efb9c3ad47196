// The two JSON summaries of a pydantic model class: its declared fields and
// its validators, written compactly with a fixed key order so readers can
// rely on the shape.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "atlas/error.hpp"
#include "atlas/parser/ast_access.hpp"

namespace kolma::atlas::parser {

// Absent (never "[]") when the class body declares no annotated field.
Result<std::optional<std::string>> summarize_pydantic_fields(Ast& ast, PyObject* class_node);

// Absent when no method of the class body carries a validator decorator.
Result<std::optional<std::string>> summarize_pydantic_validators(Ast& ast, PyObject* class_node);

}  // namespace kolma::atlas::parser
