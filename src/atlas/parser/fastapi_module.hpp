// The module pass: FastAPI wiring of the file's top level (router prefixes,
// include_router nesting, dependency aliases, password-bearer schemes),
// then every definition, then the request models of every route.
#pragma once

#include <Python.h>

#include <vector>

#include "atlas/error.hpp"
#include "atlas/parser/ast_access.hpp"
#include "atlas/parser/parsed_file.hpp"
#include "atlas/parser/source_segment.hpp"

namespace kolma::atlas::parser {

// `source` is the text the module was parsed from.
Result<std::vector<Definition>> extract_module_definitions(Ast& ast, PyObject* module, const SourceLines& source);

}  // namespace kolma::atlas::parser
