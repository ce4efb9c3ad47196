// Constants, classes, functions and methods of one module as Definition
// records, in pre-order: a class before the records of its body.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/parser/ast_access.hpp"
#include "atlas/parser/module_tables.hpp"
#include "atlas/parser/parsed_file.hpp"
#include "atlas/parser/source_segment.hpp"

namespace kolma::atlas::parser {

// One statement of a module body (`class_path` empty) or of a class body
// (`class_path` the dotted chain of enclosing classes). Appends zero or more
// records; bodies of functions are never entered. `source` is the text the
// statement was parsed from.
Status extract_definitions(Ast& ast, PyObject* statement, std::vector<Definition>& definitions,
                           const std::string& class_path, const ModuleTables& tables, const SourceLines& source);

// The signature is the name and the positional-or-keyword parameters, each
// with its annotation as written in `source` ("save(self, key: str) -> bool").
Result<Definition> extract_function_definition(Ast& ast, PyObject* function, const std::string& class_path,
                                               bool is_async, const ModuleTables& tables, const SourceLines& source);

// The first statement's string constant, trimmed; present even when empty.
Result<std::optional<std::string>> extract_docstring(Ast& ast, PyObject* node);

Result<uint32_t> count_validator_methods(Ast& ast, PyObject* class_node);

bool has_pydantic_model_tag(const std::vector<std::string>& tags);

// Non-empty and made only of "_" and upper-case letters (any script).
bool is_constant_name(std::string_view name);

// Unicode white space removed at both ends.
std::string trim_unicode_space(std::string_view text);

}  // namespace kolma::atlas::parser
