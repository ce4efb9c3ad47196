/*
 * Renders a type-like AST node back to compact source text by recursing through it. Names give
 * their id, string constants give their value, attributes join base and name with a dot,
 * subscripts put the slice in brackets (tuple slices comma-separated), and binary operations join
 * both sides with " | ". Every level passes the shared nesting guard, and the first failure from
 * any level is returned unchanged.
 */
#include "atlas/parser/expression_text.hpp"

namespace kolma::atlas::parser {

Result<std::string> expression_text(Ast& ast, PyObject* node) {
  Nest nest(ast);
  // Deeply nested input fails here instead of recursing further.
  if (nest.too_deep()) return fail(nesting_error());
  const Names& n = ast.n;
  switch (ast.kind(node)) {
    case NodeKind::Name:
      return opt_string_attr(node, n.id).value_or(std::string());
    case NodeKind::Constant: {
      PyRef value = attr(node, n.value);
      // A non-string constant such as 3 or None has no string value, so it renders as empty text.
      return str_value(value.get()).value_or(std::string());
    }
    case NodeKind::Attribute: {
      std::string name = opt_string_attr(node, n.attr).value_or(std::string());
      PyRef value = attr(node, n.value);
      if (!value) return name;
      auto base = expression_text(ast, value.get());
      if (!base) return base;
      // A base that renders empty, as the call in `f().x` does, leaves only the attribute name:
      // "x".
      if (base->empty()) return name;
      *base += '.';
      *base += name;
      return base;
    }
    case NodeKind::Subscript: {
      auto value = required_attr(node, n.value);
      if (!value) return fail(std::move(value.error()));
      auto slice = required_attr(node, n.slice);
      if (!slice) return fail(std::move(slice.error()));
      auto text = expression_text(ast, value->get());
      if (!text) return text;
      *text += '[';
      // For `dict[str, int]` the slice is a tuple, so its elements are joined: "dict[str, int]".
      if (ast.kind(slice->get()) == NodeKind::Tuple) {
        auto elts = required_attr(slice->get(), n.elts);
        if (!elts) return fail(std::move(elts.error()));
        if (!PyList_Check(elts->get())) {
          return fail(access_error(std::string("TypeError: '") + Py_TYPE(elts->get())->tp_name +
                                   "' object is not a list"));
        }
        bool first = true;
        for (PyObject* elt : list_items(elts->get())) {
          auto part = expression_text(ast, elt);
          if (!part) return part;
          // The separator goes before every element except the first.
          if (!first) *text += ", ";
          first = false;
          *text += *part;
        }
      } else {
        auto part = expression_text(ast, slice->get());
        if (!part) return part;
        *text += *part;
      }
      *text += ']';
      return text;
    }
    case NodeKind::BinOp: {
      // Every operator reads as a union: the only binary form in type text.
      auto left = required_attr(node, n.left);
      if (!left) return fail(std::move(left.error()));
      auto right = required_attr(node, n.right);
      if (!right) return fail(std::move(right.error()));
      // `int | str | None` parses left-nested, so the left side renders as "int | str" and then "
      // | None" is appended.
      auto text = expression_text(ast, left->get());
      if (!text) return text;
      auto rhs = expression_text(ast, right->get());
      if (!rhs) return rhs;
      *text += " | ";
      *text += *rhs;
      return text;
    }
    default:
      return std::string();
  }
}

}  // namespace kolma::atlas::parser
