/*
 * Reads the host parser's syntax trees through the CPython API. An Ast maps node objects to a
 * NodeKind by their exact class, and free functions read attributes as required, optional or with
 * a fallback, turning host exceptions into parse-file errors. Attribute names are interned once in
 * names() and shared by every Ast. Host errors are dropped or turned into text, but in both cases
 * a pending Ctrl-C stays set so the scan can end as interrupted. Deep trees are bounded by a
 * nesting count and by the thread's remaining stack.
 */
#include "atlas/parser/ast_access.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/host_interrupt.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas::parser {

namespace {

// An attribute lookup that reports "missing" without building an
// AttributeError: the walkers probe many attributes a node may not have,
// and raising for each would cost more than the read itself.
int lookup_optional(PyObject* o, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
  // Returns 1 with a new reference, 0 when the attribute is missing, and -1 with an exception set.
  return PyObject_GetOptionalAttr(o, name, out);
#else
  return _PyObject_LookupAttr(o, name, out);
#endif
}

// A null result is kept: attr then returns empty and the required reads fail, rather than the
// process stopping at start-up.
PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) drop_error();  // only under memory exhaustion; the read then fails cleanly
  return s;
}

// Lossy UTF-8 of a str, for error texts that must come out whatever the str holds.
std::string lossy_text(PyObject* s) {
  Py_ssize_t size = 0;
  // This fast path fails for a str holding lone surrogates, which strict UTF-8 cannot encode.
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &size)) return std::string(p, static_cast<std::size_t>(size));
  drop_error();
  // surrogatepass turns those surrogates into bytes, which then go through core::lossy_utf8; if
  // even this encoding fails, the text is empty.
  PyRef bytes(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
  if (!bytes) {
    drop_error();
    return {};
  }
  return core::lossy_utf8(std::string_view(PyBytes_AS_STRING(bytes.get()),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

// The class name in the host's ast module for each recognised kind; the constructor looks each
// class up by this text.
constexpr std::pair<NodeKind, const char*> kKindNames[] = {
    {NodeKind::Assign, "Assign"},
    {NodeKind::AnnAssign, "AnnAssign"},
    {NodeKind::ClassDef, "ClassDef"},
    {NodeKind::FunctionDef, "FunctionDef"},
    {NodeKind::AsyncFunctionDef, "AsyncFunctionDef"},
    {NodeKind::Expr, "Expr"},
    {NodeKind::Return, "Return"},
    {NodeKind::Raise, "Raise"},
    {NodeKind::If, "If"},
    {NodeKind::While, "While"},
    {NodeKind::For, "For"},
    {NodeKind::AsyncFor, "AsyncFor"},
    {NodeKind::With, "With"},
    {NodeKind::AsyncWith, "AsyncWith"},
    {NodeKind::Try, "Try"},
    {NodeKind::TryStar, "TryStar"},
    {NodeKind::Import, "Import"},
    {NodeKind::ImportFrom, "ImportFrom"},
    {NodeKind::Name, "Name"},
    {NodeKind::Attribute, "Attribute"},
    {NodeKind::Call, "Call"},
    {NodeKind::Constant, "Constant"},
    {NodeKind::Subscript, "Subscript"},
    {NodeKind::Tuple, "Tuple"},
    {NodeKind::List, "List"},
    {NodeKind::Set, "Set"},
    {NodeKind::BinOp, "BinOp"},
    {NodeKind::BoolOp, "BoolOp"},
    {NodeKind::UnaryOp, "UnaryOp"},
    {NodeKind::Compare, "Compare"},
    {NodeKind::IfExp, "IfExp"},
    {NodeKind::ListComp, "ListComp"},
    {NodeKind::SetComp, "SetComp"},
    {NodeKind::GeneratorExp, "GeneratorExp"},
    {NodeKind::DictComp, "DictComp"},
    {NodeKind::Dict, "Dict"},
    {NodeKind::Await, "Await"},
    {NodeKind::Yield, "Yield"},
    {NodeKind::YieldFrom, "YieldFrom"},
};
// The table names every kind below Count_ but one, so adding a kind without an entry here stops
// the build.
static_assert(std::size(kKindNames) + 1 == static_cast<std::size_t>(NodeKind::Count_));

// Drops the low four bits of the type's address, which are mostly zero for aligned objects,
// multiplies to spread the rest, and keeps the top seven bits, so the slot is always below 128.
std::size_t slot_of(const void* type) noexcept {
  auto bits = reinterpret_cast<std::uintptr_t>(type);
  return static_cast<std::size_t>((static_cast<uint64_t>(bits >> 4) * 0x9E3779B97F4A7C15ull) >> 57);
}

Status dump_into(Ast& ast, PyObject* v, std::string& out);

// Writes a node as Type(field=value, ...) in the order of its class's _fields. Fields the node
// lacks are left out, and so is a None that is also the class's default; each value goes through
// dump_into.
Status dump_node(Ast& ast, PyObject* node, std::string& out) {
  PyTypeObject* type = Py_TYPE(node);
  PyRef type_name(PyType_GetName(type));
  if (!type_name) return fail(access_error(take_error_text()));
  out += lossy_text(type_name.get());
  out += '(';
  PyRef fields(PyObject_GetAttr(node, ast.n.fields_));
  if (!fields) return fail(access_error(take_error_text()));
  PyRef seq(PySequence_Fast(fields.get(), "_fields is not iterable"));
  if (!seq) return fail(access_error(take_error_text()));
  bool first = true;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* field = PySequence_Fast_GET_ITEM(seq.get(), i);
    PyObject* raw = nullptr;
    int rc = lookup_optional(node, field, &raw);
    if (rc < 0) return fail(access_error(take_error_text()));
    if (rc == 0) continue;  // a field the node lacks is left out
    PyRef value(raw);
    if (value.get() == Py_None) {
      // None is left out where the class declares it as the field's default.
      PyObject* cls_raw = nullptr;
      // The class attribute of the same name is the declared default; when the class has none, crc
      // is 0 and cls_value is empty, so the None is written.
      int crc = lookup_optional(reinterpret_cast<PyObject*>(type), field, &cls_raw);
      if (crc < 0) return fail(access_error(take_error_text()));
      PyRef cls_value(cls_raw);
      if (cls_value.get() == Py_None) continue;
    }
    if (!first) out += ", ";
    first = false;
    PyRef field_text(PyObject_Str(field));
    if (!field_text) return fail(access_error(take_error_text()));
    out += lossy_text(field_text.get());
    out += '=';
    if (auto st = dump_into(ast, value.get(), out); !st) return st;
  }
  out += ')';
  return {};
}

// Nodes become Type(...), lists become [a, b] with each element dumped in turn, and any other
// value uses its repr, so a str constant comes out quoted, as 'x'.
Status dump_into(Ast& ast, PyObject* v, std::string& out) {
  // too_deep ends the dump with nesting_error, whose message says whether the stack or the level
  // limit was reached.
  Nest nest(ast);
  if (nest.too_deep()) return fail(nesting_error());
  if (ast.is_node(v)) return dump_node(ast, v, out);
  if (PyList_Check(v)) {
    out += '[';
    // Dumping an element runs host code (reprs, attribute reads) that may
    // change the list, so the elements are taken from a copy.
    const ListItems items = list_items(v);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      if (auto st = dump_into(ast, items[i], out); !st) return st;
    }
    out += ']';
    return {};
  }
  PyRef r(PyObject_Repr(v));
  if (!r) return fail(access_error(take_error_text()));
  out += lossy_text(r.get());
  return {};
}

}  // namespace

// Built on the first call and never freed; every Ast reads these interned strings through n.
const Names& names() {
  static const Names n = [] {
    Names x{};
    x.annotation = intern("annotation");
    x.arg = intern("arg");
    x.args = intern("args");
    x.asname = intern("asname");
    x.attr = intern("attr");
    x.ast = intern("ast");
    x.body = intern("body");
    x.bases = intern("bases");
    x.col_offset = intern("col_offset");
    x.comparators = intern("comparators");
    x.context_expr = intern("context_expr");
    x.decorator_list = intern("decorator_list");
    x.defaults = intern("defaults");
    x.elt = intern("elt");
    x.elts = intern("elts");
    x.end_col_offset = intern("end_col_offset");
    x.end_lineno = intern("end_lineno");
    x.exc = intern("exc");
    x.finalbody = intern("finalbody");
    x.fields_ = intern("_fields");
    x.func = intern("func");
    x.handlers = intern("handlers");
    x.id = intern("id");
    x.items = intern("items");
    x.iter = intern("iter");
    x.key = intern("key");
    x.keywords = intern("keywords");
    x.kw_defaults = intern("kw_defaults");
    x.kwarg = intern("kwarg");
    x.kwonlyargs = intern("kwonlyargs");
    x.left = intern("left");
    x.level = intern("level");
    x.lineno = intern("lineno");
    x.module = intern("module");
    x.name = intern("name");
    x.names = intern("names");
    x.operand = intern("operand");
    x.orelse = intern("orelse");
    x.parse = intern("parse");
    x.posonlyargs = intern("posonlyargs");
    x.returns = intern("returns");
    x.right = intern("right");
    x.slice = intern("slice");
    x.target = intern("target");
    x.targets = intern("targets");
    x.test = intern("test");
    x.value = intern("value");
    x.values = intern("values");
    x.vararg = intern("vararg");
    return x;
  }();
  return n;
}

// Looks up ast.AST for is_node and each kind's class for kind(); when AST is missing or is not a
// type, base_type_ stays null and is_node answers false for everything.
Ast::Ast(PyObject* ast_module) : n(names()), module_(PyRef::borrow(ast_module)) {
  PyRef base_name(PyUnicode_InternFromString("AST"));
  base_ = attr(ast_module, base_name.get());
  if (base_ && PyType_Check(base_.get())) base_type_ = reinterpret_cast<PyTypeObject*>(base_.get());
  for (const auto& [kind, text] : kKindNames) {
    // A class the host lacks (TryStar before 3.11) simply never matches.
    PyRef type_name(PyUnicode_InternFromString(text));
    PyRef type = attr(ast_module, type_name.get());
    if (!type || !PyType_Check(type.get())) continue;
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    // Linear probing from the hashed slot; a class already placed is overwritten in its own slot,
    // so a repeated name never takes two slots.
    std::size_t i = slot_of(t);
    while (slots_[i].type != nullptr && slots_[i].type != t) i = (i + 1) & (kSlots - 1);
    slots_[i] = Slot{t, kind};
    // types_ holds a reference to the class, which keeps the pointer stored in slots_ valid for as
    // long as the Ast lives.
    types_[static_cast<std::size_t>(kind)] = std::move(type);
  }
  drop_error();  // a failed intern above leaves MemoryError behind
}

// Matches the exact class only: a subclass of a recognised class, or any unlisted class, reaches
// an empty slot and gives Other.
NodeKind Ast::kind(PyObject* node) const noexcept {
  const PyTypeObject* t = Py_TYPE(node);
  for (std::size_t i = slot_of(t);; i = (i + 1) & (kSlots - 1)) {
    if (slots_[i].type == t) return slots_[i].kind;
    if (slots_[i].type == nullptr) return NodeKind::Other;
  }
}

bool Ast::is_node(PyObject* o) const noexcept {
  return base_type_ != nullptr && PyObject_TypeCheck(o, base_type_);
}

bool stack_nearly_exhausted() noexcept {
  // The lowest address a walker frame may use on this thread: the stack's
  // end plus a reserve for the host calls made at the deepest level. Zero
  // (never exhausted) when the bounds cannot be read.
  thread_local const std::uintptr_t floor = []() -> std::uintptr_t {
    pthread_attr_t attr;
    // On failure the attributes were never filled, so nothing is destroyed and the stack check is
    // switched off.
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr) return 0;
    // Example: an 8 MiB stack keeps a 32 KiB reserve, while a 128 KiB stack keeps size / 8 = 16
    // KiB.
    const std::size_t reserve = std::min<std::size_t>(32 * 1024, size / 8);
    return reinterpret_cast<std::uintptr_t>(low) + reserve;
  }();
  // The floor is built from the stack's low end, so a frame below it sits within the reserve.
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

// Checks the stack from the frame that builds the error, to say which of the two limits stopped
// the walk.
AtlasError nesting_error() {
  if (stack_nearly_exhausted()) return access_error("Syntax tree nested deeper than the thread's stack allows");
  return access_error("Syntax tree nested deeper than " + std::to_string(kMaxNesting) + " levels");
}

AtlasError access_error(std::string message) { return AtlasError::parse_file({}, std::move(message)); }

// A pending Ctrl-C stays set for the parser to report; any other exception is cleared.
void drop_error() {
  if (!core::host_interrupt::keep_if_pending()) PyErr_Clear();
}

std::string take_error_text() {
  // Ctrl-C and its kind end the scan rather than fail one file; the parser
  // turns the failure into AtlasError::Interrupted when it sees one kept.
  if (core::host_interrupt::keep_if_pending()) return "interrupted by the host";
  // PyErr_Fetch clears the error indicator, so the host holds no exception once the text is built.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return "SystemError: attempted to fetch exception but none was set";
  PyErr_NormalizeException(&type, &value, &tb);
  PyRef type_ref(type), value_ref(value), tb_ref(tb);
  std::string text;
  // After normalization the value is an instance; without one, the type itself names the
  // exception.
  PyTypeObject* exc_type = value ? Py_TYPE(value) : reinterpret_cast<PyTypeObject*>(type);
  // Uses the qualified name, giving texts such as "ValueError: bad"; if that name cannot be read,
  // tp_name stands in.
  if (PyRef qual{PyType_GetQualName(exc_type)}) {
    text = lossy_text(qual.get());
  } else {
    drop_error();
    text = exc_type->tp_name;
  }
  // A missing value or a failing str() still yields "Type: <exception str() failed>".
  PyRef s(value ? PyObject_Str(value) : nullptr);
  if (s) {
    text += ": " + lossy_text(s.get());
  } else {
    drop_error();
    text += ": <exception str() failed>";
  }
  return text;
}

// Returns empty both for a missing attribute and for a failed read, whose error is dropped; a null
// name never looks.
PyRef attr(PyObject* o, PyObject* name) {
  if (name == nullptr) return {};
  PyObject* out = nullptr;
  if (lookup_optional(o, name, &out) < 0) drop_error();
  return PyRef(out);
}

// Returns empty for null, for a non-str, and for a str that strict UTF-8 cannot encode.
std::optional<std::string> str_value(PyObject* o) {
  if (o == nullptr || !PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &size);
  if (p == nullptr) {
    drop_error();
    return std::nullopt;
  }
  return std::string(p, static_cast<std::size_t>(size));
}

// Only a Constant holding a str gives text; number, bytes and None constants give nothing.
std::optional<std::string> string_constant(const Ast& ast, PyObject* node) {
  if (node == nullptr || ast.kind(node) != NodeKind::Constant) return std::nullopt;
  PyRef value = attr(node, ast.n.value);
  return str_value(value.get());
}

namespace {
std::string attr_name_text(PyObject* name) { return name ? lossy_text(name) : std::string(); }

// The reason a read of `name` failed; the slow road only runs on failure.
std::string get_attr_failure(PyObject* o, PyObject* name) {
  if (name != nullptr) {
    // Reading through the raising call recreates the AttributeError that the lookup reported only
    // as missing, so its text can be taken.
    PyRef v(PyObject_GetAttr(o, name));
    if (v) return "SystemError: attribute read failed without a reason";
  }
  return take_error_text();
}
}  // namespace

// A missing attribute, a failed read and a null name all fail with host error text; a null name
// finds no error set and gets the fixed SystemError text.
Result<PyRef> required_attr(PyObject* o, PyObject* name) {
  PyObject* raw = nullptr;
  int rc = name ? lookup_optional(o, name, &raw) : -1;
  if (rc <= 0) return fail(access_error(rc < 0 ? take_error_text() : get_attr_failure(o, name)));
  return PyRef(raw);
}

// Fails unless the attribute is a str that encodes to UTF-8, with messages such as "Failed to get
// attribute 'name': AttributeError: ...".
Result<std::string> string_attr(PyObject* o, PyObject* name) {
  PyObject* raw = nullptr;
  int rc = name ? lookup_optional(o, name, &raw) : -1;
  if (rc <= 0) {
    std::string reason = rc < 0 ? take_error_text() : get_attr_failure(o, name);
    return fail(access_error("Failed to get attribute '" + attr_name_text(name) + "': " + reason));
  }
  PyRef v(raw);
  if (!PyUnicode_Check(v.get())) {
    return fail(access_error("Failed to extract string from '" + attr_name_text(name) +
                             "': TypeError: expected str, got " + Py_TYPE(v.get())->tp_name));
  }
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(v.get(), &size);
  if (p == nullptr) {
    return fail(access_error("Failed to extract string from '" + attr_name_text(name) + "': " + take_error_text()));
  }
  return std::string(p, static_cast<std::size_t>(size));
}

std::optional<std::string> opt_string_attr(PyObject* o, PyObject* name) {
  PyRef v = attr(o, name);
  return str_value(v.get());
}

// PyLong_AsLongLong signals a non-int or a value beyond 64 bits by -1 with an error set; a true -1
// passes because no error is set.
Result<int64_t> int_attr(PyObject* o, PyObject* name) {
  PyObject* raw = nullptr;
  int rc = name ? lookup_optional(o, name, &raw) : -1;
  if (rc <= 0) {
    std::string reason = rc < 0 ? take_error_text() : get_attr_failure(o, name);
    return fail(access_error("Failed to get attribute '" + attr_name_text(name) + "': " + reason));
  }
  PyRef v(raw);
  long long x = PyLong_AsLongLong(v.get());
  if (x == -1 && PyErr_Occurred()) {
    return fail(access_error("Failed to extract int from '" + attr_name_text(name) + "': " + take_error_text()));
  }
  return static_cast<int64_t>(x);
}

// Never fails: a missing, non-int or out-of-range value gives fallback, and a negative value keeps
// its low 32 bits, so -1 becomes 4294967295.
uint32_t u32_attr_or(PyObject* o, PyObject* name, uint32_t fallback) {
  PyRef v = attr(o, name);
  if (!v) return fallback;
  long long x = PyLong_AsLongLong(v.get());
  if (x == -1 && PyErr_Occurred()) {
    drop_error();
    return fallback;
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(x));
}

// Nodes whose class keeps object's default repr are dumped field by field; a class with its own
// repr, and any non-node, uses that repr.
Result<std::string> expression_repr(Ast& ast, PyObject* node) {
  if (Py_TYPE(node)->tp_repr == PyBaseObject_Type.tp_repr && ast.is_node(node)) {
    std::string out;
    if (auto st = dump_into(ast, node, out); !st) {
      // A ParseFile error contributes its bare message field, so its text follows the prefix
      // directly.
      const auto* pf = st.error().get_if<AtlasError::ParseFile>();
      return fail(access_error("Failed to get repr for expression: " + (pf ? pf->message : st.error().message())));
    }
    return out;
  }
  PyRef r(PyObject_Repr(node));
  if (!r) return fail(access_error("Failed to get repr for expression: " + take_error_text()));
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(r.get(), &size);
  if (p == nullptr) return fail(access_error("Failed to extract string from repr: " + take_error_text()));
  return std::string(p, static_cast<std::size_t>(size));
}

}  // namespace kolma::atlas::parser
