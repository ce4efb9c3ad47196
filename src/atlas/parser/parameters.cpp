/*
 * Turns a function node's arguments into Parameter records and works out the FastAPI facts of
 * each. extract_parameters lines up the sources in signature order with their defaults.
 * build_parameter then renders the annotation and default text and asks parameter_dependency,
 * body_marker and collect_annotation_names about them. Dependency targets come from Depends or
 * Security calls found in an Annotated[...] annotation or in the default, and are checked against
 * the module tables' aliases and OAuth2PasswordBearer variables. function_contains_yield walks a
 * function body for yield without entering nested definitions or classes.
 */
#include "atlas/parser/parameters.hpp"

#include "atlas/parser/calls.hpp"

namespace kolma::atlas::parser {

namespace {

// Annotated[...] whose slice is a tuple: the tuple's elements (the list
// object, kept alive by the returned reference), or null.
PyRef annotated_elements(const Ast& ast, PyObject* node) {
  // Only a subscript can be an Annotated form.
  if (ast.kind(node) != NodeKind::Subscript) return {};
  PyRef value = attr(node, ast.n.value);
  if (!value) return {};
  std::optional<std::string> id;
  switch (ast.kind(value.get())) {
    case NodeKind::Name:
      id = opt_string_attr(value.get(), ast.n.id);
      break;
    case NodeKind::Attribute:
      id = opt_string_attr(value.get(), ast.n.attr);
      break;
    default:
      return {};
  }
  // Only the last name is compared, so both `Annotated` and `typing.Annotated` match.
  if (id != "Annotated") return {};
  PyRef slice = attr(node, ast.n.slice);
  // `Annotated[int]` has a non-tuple slice, so it yields null.
  if (!slice || ast.kind(slice.get()) != NodeKind::Tuple) return {};
  PyRef elts = attr(slice.get(), ast.n.elts);
  if (!elts || !PyList_Check(elts.get())) return {};
  return elts;
}

// Dotted name of a call's callee; nullopt when `func` cannot be read.
Result<std::optional<std::string>> callee_of(Ast& ast, PyObject* call) {
  PyRef func = attr(call, ast.n.func);
  // An unreadable callee means "no callee" and is not an error, but dotted_name failures
  // propagate.
  if (!func) return std::nullopt;
  auto name = dotted_name(ast, func.get());
  if (!name) return fail(std::move(name.error()));
  return std::move(name->text);
}

// A parameter's node, its default, and the kind of slot it came from. Positional-only and ordinary
// parameters leave all three flags false.
struct ParamSource {
  PyObject* node;          // borrowed from a list the caller keeps alive
  PyObject* default_node;  // null without default
  bool is_vararg = false;
  bool is_kwonly = false;
  bool is_kwarg = false;
};

Result<Parameter> build_parameter(Ast& ast, const ParamSource& src, const ModuleTables& tables) {
  Parameter p;
  p.name = opt_string_attr(src.node, ast.n.arg).value_or(std::string());
  PyRef annotation = attr(src.node, ast.n.annotation);
  // An annotation attribute of None means none was written. A null `ann` then skips the annotation
  // text, the names and the Annotated lookups.
  PyObject* ann = (annotation && annotation.get() != Py_None) ? annotation.get() : nullptr;
  if (ann != nullptr) {
    auto text = expression_repr(ast, ann);
    if (!text) return fail(std::move(text.error()));
    p.annotation = std::move(*text);
  }
  if (src.default_node != nullptr) {
    auto text = expression_repr(ast, src.default_node);
    if (!text) return fail(std::move(text.error()));
    p.default_value = std::move(*text);
  }
  // The dependency and body checks take the raw nodes, not the rendered text.
  auto dep = parameter_dependency(ast, ann, src.default_node, tables);
  if (!dep) return fail(std::move(dep.error()));
  p.dependency = std::move(dep->dependency);
  p.is_dependency = dep->is_dependency;
  p.is_background_tasks = dep->is_background_tasks;
  p.is_security = dep->is_security;
  auto body = body_marker(ast, ann, src.default_node);
  if (!body) return fail(std::move(body.error()));
  p.is_body = body->is_body;
  p.body_embed = body->body_embed;
  // The module pass matches these names against the file's model names to find request models.
  if (ann != nullptr) {
    if (auto st = collect_annotation_names(ast, ann, p.annotation_names); !st) return fail(std::move(st.error()));
  }
  p.is_vararg = src.is_vararg;
  p.is_kwonly = src.is_kwonly;
  p.is_kwarg = src.is_kwarg;
  return p;
}

}  // namespace

Result<std::vector<Parameter>> extract_parameters(Ast& ast, PyObject* function, const ModuleTables& tables) {
  const Names& n = ast.n;
  auto args = required_attr(function, n.args);
  if (!args) {
    const auto* pf = args.error().get_if<AtlasError::ParseFile>();
    // When the failure is a file-parse error its own message is used, otherwise the error's
    // general message.
    return fail(access_error("Failed to get function args: " + (pf ? pf->message : args.error().message())));
  }
  PyObject* a = args->get();
  // These references keep the lists alive while borrowed items point into them.
  PyRef posonly = attr(a, n.posonlyargs), positional = attr(a, n.args), defaults = attr(a, n.defaults);
  PyRef kwonly = attr(a, n.kwonlyargs), kw_defaults = attr(a, n.kw_defaults);
  PyRef vararg = attr(a, n.vararg), kwarg = attr(a, n.kwarg);

  // The sources point into these copies, which live until the parameters are built.
  const ListItems posonly_items = list_items(posonly.get()), positional_items = list_items(positional.get());
  const ListItems kwonly_items = list_items(kwonly.get());
  std::vector<ParamSource> sources;
  // Positional-only parameters come first because the single defaults list covers them and the
  // ordinary positional parameters together.
  for (PyObject* p : posonly_items) sources.push_back({p, nullptr});
  for (PyObject* p : positional_items) sources.push_back({p, nullptr});
  // Defaults fill the last positional parameters; more defaults than
  // parameters (a malformed tree) give none at all.
  const ListItems defs = list_items(defaults.get());
  // For `def f(a, /, b, c=1, d=2)` there are four sources and two defaults, so `first` is 2 and c
  // and d receive them.
  if (defs.size() <= sources.size()) {
    std::size_t first = sources.size() - defs.size();
    for (std::size_t i = 0; i < defs.size(); ++i) sources[first + i].default_node = defs[i];
  }
  // `*args` goes after the positional parameters and before the keyword-only ones, so the order
  // follows the signature. Neither `*args` nor `**kwargs` carries a default.
  if (vararg && vararg.get() != Py_None) sources.push_back({vararg.get(), nullptr, true, false, false});
  const ListItems kw_defs = list_items(kw_defaults.get());
  std::size_t i = 0;
  for (PyObject* p : kwonly_items) {
    // kw_defaults pairs one-to-one with kwonlyargs, holding None where there is no default. A
    // shorter list gives no default to the parameters past its end.
    PyObject* d = (i < kw_defs.size() && kw_defs[i] != Py_None) ? kw_defs[i] : nullptr;
    sources.push_back({p, d, false, true, false});
    ++i;
  }
  if (kwarg && kwarg.get() != Py_None) sources.push_back({kwarg.get(), nullptr, false, false, true});

  std::vector<Parameter> out;
  out.reserve(sources.size());
  // The first failing parameter aborts the whole list.
  for (const auto& src : sources) {
    auto p = build_parameter(ast, src, tables);
    if (!p) return fail(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

Result<DependencyFacts> parameter_dependency(Ast& ast, PyObject* annotation, PyObject* default_node,
                                             const ModuleTables& tables) {
  DependencyFacts f;
  if (annotation != nullptr) {
    // With a bare name, `BackgroundTasks` marks background tasks. A name recorded as an alias,
    // such as `CurrentUser = Annotated[User, Depends(get_user)]`, gives that alias's target and
    // security flag.
    if (ast.kind(annotation) == NodeKind::Name) {
      if (auto id = opt_string_attr(annotation, ast.n.id)) {
        if (*id == "BackgroundTasks") f.is_background_tasks = true;
        if (auto it = tables.dependency_aliases.find(*id); it != tables.dependency_aliases.end()) {
          f.dependency = it->second.target;
          f.is_security = it->second.is_security;
          f.is_dependency = true;
        }
      }
    } else {
      // Any other annotation is searched as Annotated[...] for a Depends or Security call.
      auto pair = annotated_dependency(ast, annotation);
      if (!pair) return fail(std::move(pair.error()));
      if (*pair) {
        f.dependency = std::move((*pair)->target);
        f.is_security = (*pair)->is_security;
        f.is_dependency = true;
      }
    }
  }
  if (default_node != nullptr && ast.kind(default_node) == NodeKind::Call) {
    auto callee = callee_of(ast, default_node);
    if (!callee) return fail(std::move(callee.error()));
    if (*callee) {
      const bool depends = callee_matches(**callee, "Depends");
      const bool security = callee_matches(**callee, "Security");
      // A target found through the annotation wins; the flags of both add up.
      if (depends || security) {
        f.is_dependency = true;
        if (security) f.is_security = true;
        // With `x: Annotated[A, Depends(a)] = Security(b)`, the target stays "a" but is_security
        // becomes true.
        if (!f.dependency) {
          auto target = depends_target(ast, default_node);
          if (!target) return fail(std::move(target.error()));
          if (*target) f.dependency = std::move((*target)->target);
        }
      }
      // A default such as `BackgroundTasks()` also marks background tasks.
      if (callee_matches(**callee, "BackgroundTasks")) f.is_background_tasks = true;
    }
  }
  // A target naming a module-level OAuth2PasswordBearer variable is security even when reached
  // through plain Depends, for example `token: str = Depends(oauth2_scheme)`.
  if (f.dependency && tables.security_schemes.contains(*f.dependency)) f.is_security = true;
  return f;
}

Result<std::optional<DependencyTarget>> annotated_dependency(Ast& ast, PyObject* node) {
  PyRef elts = annotated_elements(ast, node);
  for (PyObject* element : list_items(elts.get())) {
    if (ast.kind(element) != NodeKind::Call) continue;
    auto target = depends_target(ast, element);
    // Other calls such as Query() are skipped. An error, or the first Depends or Security call
    // that has a target, ends the search.
    if (!target || *target) return target;
  }
  return std::nullopt;
}

Result<std::optional<DependencyTarget>> depends_target(Ast& ast, PyObject* call) {
  auto callee = callee_of(ast, call);
  if (!callee) return fail(std::move(callee.error()));
  // An unreadable callee is not a dependency.
  if (!*callee) return std::nullopt;
  bool is_security;
  if (callee_matches(**callee, "Depends")) {
    is_security = false;
  } else if (callee_matches(**callee, "Security")) {
    is_security = true;
  } else {
    return std::nullopt;
  }
  // Only the first positional argument names the target; Depends(dependency=x) gives none.
  PyRef args = attr(call, ast.n.args);
  auto items = list_items(args.get());
  if (items.empty()) return std::nullopt;
  PyObject* first = items[0];
  if (ast.kind(first) == NodeKind::Name) {
    // A plain name gives its id, and failing to read that id is an error rather than "no target".
    auto id = string_attr(first, ast.n.id);
    if (!id) return fail(std::move(id.error()));
    return DependencyTarget{std::move(*id), is_security};
  }
  // Other forms, such as `deps.get_db`, are written back with expression_repr.
  auto text = expression_repr(ast, first);
  if (!text) return fail(std::move(text.error()));
  return DependencyTarget{std::move(*text), is_security};
}

Result<BodyFacts> body_marker(Ast& ast, PyObject* annotation, PyObject* default_node) {
  // The default is checked first, so a Body() default decides before any Body inside Annotated.
  if (default_node != nullptr && ast.kind(default_node) == NodeKind::Call) {
    auto callee = callee_of(ast, default_node);
    if (!callee) return fail(std::move(callee.error()));
    if (*callee && callee_matches(**callee, "Body")) {
      auto embed = body_embed_flag(ast, default_node);
      if (!embed) return fail(std::move(embed.error()));
      return BodyFacts{true, *embed};
    }
  }
  if (annotation != nullptr) {
    PyRef elts = annotated_elements(ast, annotation);
    for (PyObject* element : list_items(elts.get())) {
      if (ast.kind(element) != NodeKind::Call) continue;
      auto callee = callee_of(ast, element);
      if (!callee) return fail(std::move(callee.error()));
      if (*callee && callee_matches(**callee, "Body")) {
        auto embed = body_embed_flag(ast, element);
        if (!embed) return fail(std::move(embed.error()));
        return BodyFacts{true, *embed};
      }
    }
  }
  // Neither place has a Body call, so the parameter is not a body and embed stays unset.
  return BodyFacts{};
}

Result<uint8_t> body_embed_flag(Ast& ast, PyObject* call) {
  PyRef keywords = attr(call, ast.n.keywords);
  for (PyObject* keyword : list_items(keywords.get())) {
    // The first `embed` keyword holding a bool constant decides. A non-constant value such as
    // `embed=flag` is skipped, so the flag stays kBodyEmbedUnset unless a later keyword qualifies.
    if (opt_string_attr(keyword, ast.n.arg) != "embed") continue;
    PyRef value = attr(keyword, ast.n.value);
    if (!value || ast.kind(value.get()) != NodeKind::Constant) continue;
    PyRef flag = attr(value.get(), ast.n.value);
    if (!flag || !PyBool_Check(flag.get())) continue;
    return flag.get() == Py_True ? kBodyEmbedTrue : kBodyEmbedFalse;
  }
  return kBodyEmbedUnset;
}

// Gathers every name in an annotation, duplicates included. `Optional[models.User]` yields
// "Optional", then "User", then "models", since an attribute pushes its own name before its base.
Status collect_annotation_names(Ast& ast, PyObject* node, std::vector<std::string>& names) {
  Nest nest(ast);
  if (nest.too_deep()) return fail(nesting_error());
  const Names& n = ast.n;
  auto recurse_into = [&](PyObject* name) -> Status {
    PyRef child = attr(node, name);
    // Missing or None children contribute nothing.
    if (!child || child.get() == Py_None) return {};
    return collect_annotation_names(ast, child.get(), names);
  };
  switch (ast.kind(node)) {
    case NodeKind::Name:
      if (auto id = opt_string_attr(node, n.id)) names.push_back(std::move(*id));
      return {};
    case NodeKind::Attribute:
      if (auto a = opt_string_attr(node, n.attr)) names.push_back(std::move(*a));
      return recurse_into(n.value);
    case NodeKind::Subscript:
      if (auto st = recurse_into(n.value); !st) return st;
      return recurse_into(n.slice);
    case NodeKind::Tuple:
    case NodeKind::List: {
      PyRef elts = attr(node, n.elts);
      for (PyObject* e : list_items(elts.get())) {
        if (auto st = collect_annotation_names(ast, e, names); !st) return st;
      }
      return {};
    }
    case NodeKind::BinOp:
      if (auto st = recurse_into(n.left); !st) return st;
      return recurse_into(n.right);
    // Calls and constants add no names, so `Annotated[User, Depends(get_user)]` gives "Annotated"
    // and "User" but not "get_user".
    default:
      return {};
  }
}

Result<bool> function_contains_yield(Ast& ast, PyObject* function) {
  PyRef body = attr(function, ast.n.body);
  // Only the function's own body statements are searched.
  for (PyObject* statement : list_items(body.get())) {
    auto found = node_contains_yield(ast, statement);
    // The search stops at the first error or the first yield found.
    if (!found || *found) return found;
  }
  return false;
}

Result<bool> node_contains_yield(Ast& ast, PyObject* node) {
  // Only syntax nodes carry the attributes followed below; constant
  // payloads (str, int, bytes...) have none of them.
  if (!ast.is_node(node)) return false;
  Nest nest(ast);
  if (nest.too_deep()) return fail(nesting_error());
  switch (ast.kind(node)) {
    case NodeKind::Yield:
    case NodeKind::YieldFrom:
      return true;
    // A yield inside a nested function or class belongs to that definition, so the walk does not
    // enter it.
    case NodeKind::ClassDef:
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef:
      return false;
    default:
      break;
  }
  const Names& n = ast.n;
  // Only these fields are followed. A `yield x` statement is reached through Expr.value, `x =
  // yield` through Assign.value, and a loop header through iter.
  for (PyObject* name : {n.body, n.orelse, n.finalbody, n.value, n.test, n.iter, n.target}) {
    PyRef child = attr(node, name);
    if (!child || child.get() == Py_None) continue;
    // Statement lists such as body and orelse are walked item by item; single nodes are visited
    // directly.
    if (PyList_Check(child.get())) {
      for (PyObject* item : list_items(child.get())) {
        auto found = node_contains_yield(ast, item);
        if (!found || *found) return found;
      }
    } else {
      auto found = node_contains_yield(ast, child.get());
      if (!found || *found) return found;
    }
  }
  return false;
}

}  // namespace kolma::atlas::parser
