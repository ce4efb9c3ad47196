// Call sites inside functions and methods, and the dotted-name rule that
// turns a called expression into text ("os.path.join", "self.save").
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/parser/ast_access.hpp"
#include "atlas/parser/parsed_file.hpp"

namespace kolma::atlas::parser {

struct DottedName {
  std::string text;           // empty when the expression has no dotted form
  bool is_attribute = false;  // the expression itself is an attribute access
};

// Names and attribute chains; an attribute of anything else gives its own
// name alone (super().__init__ -> "__init__"); other kinds give "".
Result<DottedName> dotted_name(Ast& ast, PyObject* expr);

// True when `callee` is `word` or ends with "." + word (fastapi.Depends).
bool callee_matches(std::string_view callee, std::string_view word);

// One statement of a module or class body; `prefix` is the dotted class path
// ("" at module level).
Status collect_calls(Ast& ast, PyObject* statement, const std::string& prefix, std::vector<ParsedCall>& calls);

// One statement inside the body of the function named by `caller`.
Status collect_statement_calls(Ast& ast, PyObject* statement, const std::string& caller,
                               std::vector<ParsedCall>& calls);

// One expression; `in_await` only for the direct operand of `await`.
Status collect_expression_calls(Ast& ast, PyObject* expr, const std::string& caller, bool in_await,
                                std::vector<ParsedCall>& calls);

}  // namespace kolma::atlas::parser
