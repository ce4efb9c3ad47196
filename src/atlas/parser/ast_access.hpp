// The only road from the extraction code into the host's syntax tree:
// attribute reads, node kinds, list walks, texts and reprs of host objects.
//
// Everything here runs under the interpreter lock held by the caller, and no
// read ever leaves a host exception pending: a failure is either turned into
// an AtlasError (ParseFile, empty path) or cleared on the spot.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "atlas/error.hpp"
#include "atlas/parser/py_ref.hpp"

namespace kolma::atlas::parser {

// The node classes the extraction tells apart; all others are Other.
enum class NodeKind : uint8_t {
  Other,
  // statements
  Assign, AnnAssign, ClassDef, FunctionDef, AsyncFunctionDef, Expr, Return, Raise, If, While,
  For, AsyncFor, With, AsyncWith, Try, TryStar, Import, ImportFrom,
  // expressions
  Name, Attribute, Call, Constant, Subscript, Tuple, List, Set, BinOp, BoolOp, UnaryOp, Compare,
  IfExp, ListComp, SetComp, GeneratorExp, DictComp, Dict, Await, Yield, YieldFrom,
  Count_,
};

// Attribute names, interned once per process so every read is a pointer
// comparison in the node's dictionary.
struct Names {
  using Str = PyObject*;
  Str annotation, arg, args, asname, attr, ast, body, bases, col_offset, comparators, context_expr,
      decorator_list, defaults, elt, elts, end_col_offset, end_lineno, exc, finalbody, fields_, func, handlers,
      id, items, iter, key, keywords, kw_defaults, kwarg, kwonlyargs, left, level, lineno, module, name,
      names, operand, orelse, parse, posonlyargs, returns, right, slice, target, targets, test, value,
      values, vararg;
};
const Names& names();

// Deepest recursion any walker accepts. The host's own parser stops near
// 3000 levels under its default limits; a host with a raised limit can hand
// over deeper trees, which must fail cleanly instead of exhausting the stack.
inline constexpr int kMaxNesting = 4000;

// The host `ast` module as one parser sees it: node classes looked up once,
// so a node's kind is a pointer comparison instead of a name read.
class Ast {
 public:
  explicit Ast(PyObject* ast_module);
  Ast(const Ast&) = delete;
  Ast& operator=(const Ast&) = delete;

  PyObject* module() const noexcept { return module_.get(); }
  NodeKind kind(PyObject* node) const noexcept;
  // isinstance(o, ast.AST)
  bool is_node(PyObject* o) const noexcept;

  const Names& n;
  int depth = 0;  // current recursion depth of the running walker

 private:
  struct Slot {
    PyTypeObject* type = nullptr;
    NodeKind kind = NodeKind::Other;
  };
  static constexpr std::size_t kSlots = 128;  // power of two, well above the kinds

  PyRef module_;
  PyRef base_;  // ast.AST
  PyTypeObject* base_type_ = nullptr;
  PyRef types_[static_cast<std::size_t>(NodeKind::Count_)];
  Slot slots_[kSlots];
};

// True when the calling thread has less stack left below the current frame
// than the walkers keep in reserve. The level count alone does not bound the
// stack: a thread made with a small stack (or a build whose frames are
// larger) runs out long before kMaxNesting levels.
bool stack_nearly_exhausted() noexcept;

// Counts one level of recursion for as long as it lives.
class Nest {
 public:
  explicit Nest(Ast& ast) noexcept : ast_(ast) { ++ast_.depth; }
  ~Nest() { --ast_.depth; }
  Nest(const Nest&) = delete;
  Nest& operator=(const Nest&) = delete;
  bool too_deep() const noexcept { return ast_.depth > kMaxNesting || stack_nearly_exhausted(); }

 private:
  Ast& ast_;
};
AtlasError nesting_error();

// A ParseFile error with the empty path that access-layer errors carry.
AtlasError access_error(std::string message);

// Text of the pending host exception as "Type: str(exc)", which is then
// cleared; the SystemError text when nothing is pending.
std::string take_error_text();

// Clears the host's pending error: the walkers read a failed lookup as an
// absent value. An interrupt (Ctrl-C) is kept instead, to end the scan.
void drop_error();

// Attribute read; null when the attribute is missing or fails to read, the
// host exception already cleared.
PyRef attr(PyObject* o, PyObject* name);

// Attribute read whose failure is an error carrying the host's reason as
// the whole message.
Result<PyRef> required_attr(PyObject* o, PyObject* name);

// The elements of a list value (an exact list or a subclass) as they were
// when taken, held by a tuple copy for as long as this lives. Host code runs
// in the middle of a walk (a property on a node class, a __repr__) and may
// empty or grow the list itself; borrowed from the list, the elements the
// walk still holds would be freed under it. Any other value walks as nothing.
class ListItems {
 public:
  explicit ListItems(PyObject* v) noexcept {
    if (v == nullptr || !PyList_Check(v)) return;
    items_ = PyRef(PyList_AsTuple(v));
    if (!items_) drop_error();  // only under memory exhaustion: walks as nothing
  }
  PyObject* const* begin() const noexcept { return items_ ? PySequence_Fast_ITEMS(items_.get()) : nullptr; }
  PyObject* const* end() const noexcept { return begin() + size(); }
  std::size_t size() const noexcept { return items_ ? static_cast<std::size_t>(PyTuple_GET_SIZE(items_.get())) : 0; }
  bool empty() const noexcept { return size() == 0; }
  PyObject* operator[](std::size_t i) const noexcept { return begin()[i]; }

 private:
  PyRef items_;
};
inline ListItems list_items(PyObject* v) noexcept { return ListItems(v); }

// A str (or subclass) as UTF-8; nullopt for anything else or a str that
// cannot be encoded (lone surrogates). Never leaves an exception pending.
std::optional<std::string> str_value(PyObject* o);

// The text of an expression node that is a str constant ("/items", not an
// f-string or a name); nullopt for any other node.
std::optional<std::string> string_constant(const Ast& ast, PyObject* node);

// Attribute that must be a str: errors carry the host's reason.
Result<std::string> string_attr(PyObject* o, PyObject* name);
// The same read where a failure only means "not there".
std::optional<std::string> opt_string_attr(PyObject* o, PyObject* name);
// Attribute as a signed 64-bit integer.
Result<int64_t> int_attr(PyObject* o, PyObject* name);
// Low 32 bits of an integer attribute, `fallback` when it cannot be read.
uint32_t u32_attr_or(PyObject* o, PyObject* name, uint32_t fallback);
// The `id` of a node, absent on any failure; the node's kind is not tested.
inline std::optional<std::string> name_id(const Ast& ast, PyObject* node) {
  return opt_string_attr(node, ast.n.id);
}

// The host's repr() of a node. Hosts whose AST classes keep the default
// object repr ("<ast.Name object at 0x...>", an address that changes run to
// run) get the constructor form that ast.dump prints instead.
Result<std::string> expression_repr(Ast& ast, PyObject* node);

}  // namespace kolma::atlas::parser
