// Type-like expressions written back as short source text ("list[User]",
// "models.User", "int | str") for response models and field types.
#pragma once

#include <Python.h>

#include <string>

#include "atlas/error.hpp"
#include "atlas/parser/ast_access.hpp"

namespace kolma::atlas::parser {

// Knows names, string constants, attributes, subscripts and binary
// operations; anything else is the empty text, which callers read as "no type".
Result<std::string> expression_text(Ast& ast, PyObject* node);

}  // namespace kolma::atlas::parser
