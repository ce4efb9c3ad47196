/*
 * Walks function and method bodies and records each call site as a ParsedCall. collect_calls
 * descends through class bodies to build the dotted class path and hands each function body to
 * collect_statement_calls. That function picks the expression slots of each statement kind and
 * passes them to collect_expression_calls, which records calls and recurses into subexpressions,
 * using dotted_name for the callee text. All walkers share the Ast's depth counter through Nest
 * and stop at the first failure, leaving any calls already appended in the vector.
 */
#include "atlas/parser/calls.hpp"

namespace kolma::atlas::parser {

namespace {

// Qualifies a name with its enclosing path: ("", "f") gives "f" and ("Api", "f") gives "Api.f".
std::string join_path(const std::string& prefix, const std::string& name) {
  if (prefix.empty()) return name;
  return prefix + "." + name;
}

// Walks one expression slot of `owner`; an absent or unreadable attribute is not an error and
// records nothing. Only the Await case passes in_await as true.
Status visit(Ast& ast, PyObject* owner, PyObject* name, const std::string& caller, std::vector<ParsedCall>& calls,
             bool in_await = false) {
  PyRef child = attr(owner, name);
  if (!child) return {};
  return collect_expression_calls(ast, child.get(), caller, in_await, calls);
}

// Walks each element of a list slot as an expression outside any await. A missing or non-list slot
// walks as nothing, and the first failing element ends the walk.
Status visit_each(Ast& ast, PyObject* owner, PyObject* name, const std::string& caller,
                  std::vector<ParsedCall>& calls) {
  PyRef list = attr(owner, name);
  for (PyObject* item : list_items(list.get())) {
    if (auto st = collect_expression_calls(ast, item, caller, false, calls); !st) return st;
  }
  return {};
}

// The statement counterpart of visit_each, used for body, orelse, finalbody and handler bodies.
Status statements(Ast& ast, PyObject* owner, PyObject* name, const std::string& caller,
                  std::vector<ParsedCall>& calls) {
  PyRef list = attr(owner, name);
  for (PyObject* item : list_items(list.get())) {
    if (auto st = collect_statement_calls(ast, item, caller, calls); !st) return st;
  }
  return {};
}

}  // namespace

bool callee_matches(std::string_view callee, std::string_view word) {
  if (callee == word) return true;
  // The character just before the suffix must be a dot. For "fastapi.Depends" and "Depends", index
  // 15 - 7 - 1 = 7 holds '.', so it matches; "MyDepends" does not. The size test keeps that index
  // in range.
  return callee.size() > word.size() && callee.ends_with(word) && callee[callee.size() - word.size() - 1] == '.';
}

Result<DottedName> dotted_name(Ast& ast, PyObject* expr) {
  // For os.path.join, the outer Attribute reads "join" and recurses into os.path, which reads
  // "path" and its Name "os". That gives "os.path", then "os.path.join". Each level takes one
  // Nest, so an overlong chain fails with the nesting error.
  Nest nest(ast);
  if (nest.too_deep()) return fail(nesting_error());
  const Names& n = ast.n;
  switch (ast.kind(expr)) {
    case NodeKind::Name:
      return DottedName{opt_string_attr(expr, n.id).value_or(std::string()), false};
    case NodeKind::Attribute: {
      std::string name = opt_string_attr(expr, n.attr).value_or(std::string());
      PyRef value = attr(expr, n.value);
      // An unreadable receiver still yields the attribute name alone, marked as an attribute
      // access.
      if (!value) return DottedName{std::move(name), true};
      switch (ast.kind(value.get())) {
        case NodeKind::Name: {
          std::string text = opt_string_attr(value.get(), n.id).value_or(std::string());
          text += '.';
          text += name;
          return DottedName{std::move(text), true};
        }
        case NodeKind::Attribute: {
          auto inner = dotted_name(ast, value.get());
          if (!inner) return inner;
          inner->text += '.';
          inner->text += name;
          inner->is_attribute = true;
          return inner;
        }
        default:
          return DottedName{std::move(name), true};
      }
    }
    default:
      return DottedName{};
  }
}

Status collect_calls(Ast& ast, PyObject* statement, const std::string& prefix, std::vector<ParsedCall>& calls) {
  Nest nest(ast);
  if (nest.too_deep()) return fail(nesting_error());
  const Names& n = ast.n;
  NodeKind kind = ast.kind(statement);
  // Classes only extend the path and walk their bodies again through collect_calls, so a method of
  // a nested class gets "Outer.Inner.m" as its caller.
  if (kind == NodeKind::ClassDef) {
    std::string path = join_path(prefix, opt_string_attr(statement, n.name).value_or(std::string()));
    PyRef body = attr(statement, n.body);
    for (PyObject* item : list_items(body.get())) {
      if (auto st = collect_calls(ast, item, path, calls); !st) return st;
    }
    return {};
  }
  // Calls are gathered only from function bodies. Other module or class statements give nothing,
  // and collect_statement_calls skips a function nested in a function, so its calls are not
  // recorded.
  if (kind == NodeKind::FunctionDef || kind == NodeKind::AsyncFunctionDef) {
    std::string caller = join_path(prefix, opt_string_attr(statement, n.name).value_or(std::string()));
    return statements(ast, statement, n.body, caller, calls);
  }
  return {};
}

Status collect_statement_calls(Ast& ast, PyObject* statement, const std::string& caller,
                               std::vector<ParsedCall>& calls) {
  Nest nest(ast);
  if (nest.too_deep()) return fail(nesting_error());
  const Names& n = ast.n;
  // Kinds not listed here, including those classified Other, give no calls. An AnnAssign without a
  // value passes None, which collect_expression_calls ignores.
  switch (ast.kind(statement)) {
    case NodeKind::Expr:
    case NodeKind::Assign:
    case NodeKind::AnnAssign:
    case NodeKind::Return:
      return visit(ast, statement, n.value, caller, calls);
    case NodeKind::Raise:
      return visit(ast, statement, n.exc, caller, calls);
    case NodeKind::If:
    case NodeKind::While:
      if (auto st = visit(ast, statement, n.test, caller, calls); !st) return st;
      if (auto st = statements(ast, statement, n.body, caller, calls); !st) return st;
      return statements(ast, statement, n.orelse, caller, calls);
    case NodeKind::For:
    case NodeKind::AsyncFor:
      // The loop's else block is not visited, unlike that of `while`.
      if (auto st = visit(ast, statement, n.iter, caller, calls); !st) return st;
      return statements(ast, statement, n.body, caller, calls);
    case NodeKind::With:
    case NodeKind::AsyncWith: {
      PyRef items = attr(statement, n.items);
      for (PyObject* item : list_items(items.get())) {
        if (auto st = visit(ast, item, n.context_expr, caller, calls); !st) return st;
      }
      return statements(ast, statement, n.body, caller, calls);
    }
    case NodeKind::Try:
    case NodeKind::TryStar: {
      if (auto st = statements(ast, statement, n.body, caller, calls); !st) return st;
      if (auto st = statements(ast, statement, n.orelse, caller, calls); !st) return st;
      if (auto st = statements(ast, statement, n.finalbody, caller, calls); !st) return st;
      // Handlers are walked after the finally block, so their calls are appended out of source
      // order. Only each handler's body is walked, not its exception type.
      PyRef handlers = attr(statement, n.handlers);
      for (PyObject* handler : list_items(handlers.get())) {
        if (auto st = statements(ast, handler, n.body, caller, calls); !st) return st;
      }
      return {};
    }
    default:
      return {};
  }
}

Status collect_expression_calls(Ast& ast, PyObject* expr, const std::string& caller, bool in_await,
                                std::vector<ParsedCall>& calls) {
  // None is tested before the Nest is taken, so an absent optional slot (a bare return) costs no
  // depth.
  if (expr == Py_None) return {};
  Nest nest(ast);
  if (nest.too_deep()) return fail(nesting_error());
  const Names& n = ast.n;
  switch (ast.kind(expr)) {
    case NodeKind::Call: {
      // The called expression itself is never walked: in a().b() only b counts.
      if (PyRef func = attr(expr, n.func)) {
        // dotted_name fails only with the nesting error, which ends the walk.
        auto name = dotted_name(ast, func.get());
        if (!name) return fail(std::move(name.error()));
        // A callee with no dotted form, such as x[0](), is not recorded, but its arguments are
        // still walked. The line falls back to 0 when lineno cannot be read.
        if (!name->text.empty()) {
          calls.push_back(ParsedCall{caller, std::move(name->text), u32_attr_or(expr, n.lineno, 0), in_await,
                                     name->is_attribute});
        }
      }
      // Keyword arguments are not walked, so in f(key=g()) only f is recorded.
      return visit_each(ast, expr, n.args, caller, calls);
    }
    case NodeKind::Await:
      // In await a(b()), a is marked in_await but b is not, because visit_each passes false.
      return visit(ast, expr, n.value, caller, calls, true);
    case NodeKind::Attribute:
    case NodeKind::Subscript:
      // The slice of a subscript is not walked.
      return visit(ast, expr, n.value, caller, calls);
    case NodeKind::BinOp:
    case NodeKind::BoolOp:
    case NodeKind::UnaryOp:
    case NodeKind::Compare:
      // One rule for the four operator kinds; attributes a kind lacks are skipped.
      if (auto st = visit(ast, expr, n.left, caller, calls); !st) return st;
      if (auto st = visit(ast, expr, n.right, caller, calls); !st) return st;
      if (auto st = visit(ast, expr, n.operand, caller, calls); !st) return st;
      if (auto st = visit_each(ast, expr, n.values, caller, calls); !st) return st;
      return visit_each(ast, expr, n.comparators, caller, calls);
    case NodeKind::IfExp:
      if (auto st = visit(ast, expr, n.test, caller, calls); !st) return st;
      if (auto st = visit(ast, expr, n.body, caller, calls); !st) return st;
      return visit(ast, expr, n.orelse, caller, calls);
    case NodeKind::Tuple:
    case NodeKind::List:
    case NodeKind::Set:
      return visit_each(ast, expr, n.elts, caller, calls);
    case NodeKind::ListComp:
    case NodeKind::SetComp:
    case NodeKind::GeneratorExp:
      // Comprehensions walk only the element; calls in their for and if clauses are not recorded.
      return visit(ast, expr, n.elt, caller, calls);
    case NodeKind::DictComp:
      if (auto st = visit(ast, expr, n.key, caller, calls); !st) return st;
      return visit(ast, expr, n.value, caller, calls);
    case NodeKind::Dict:
      // Only dict values are walked; calls in keys are not recorded.
      return visit_each(ast, expr, n.values, caller, calls);
    default:
      return {};
  }
}

}  // namespace kolma::atlas::parser
