/*
 * Turns module, class and function statements into Definition records. extract_definitions sends
 * each statement to the constant, class or function extractor. extract_class feeds its body back
 * into extract_definitions with the class path extended, so a class is appended before its
 * members. A function record gathers a signature with annotations cut from the source, its
 * docstring, decorator tags and route path, response models, parameters, the generator flag and a
 * router prefix from the module tables. Required reads (name, lineno, args) fail the whole
 * extraction; other reads fall back to absent values.
 */
#include "atlas/parser/definitions.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <tuple>

#include "atlas/parser/decorators.hpp"
#include "atlas/parser/expression_text.hpp"
#include "atlas/parser/parameters.hpp"
#include "atlas/parser/pydantic.hpp"
#include "core/unicode_text.hpp"

namespace kolma::atlas::parser {

namespace {

// The Unicode Uppercase property: letters of category Lu plus the
// Other_Uppercase code points (Roman numerals, circled and squared letters).
bool is_uppercase(utf8proc_int32_t cp) {
  if (utf8proc_category(cp) == UTF8PROC_CATEGORY_LU) return true;
  return (cp >= 0x2160 && cp <= 0x216F) || (cp >= 0x24B6 && cp <= 0x24CF) || (cp >= 0x1F130 && cp <= 0x1F149) ||
         (cp >= 0x1F150 && cp <= 0x1F169) || (cp >= 0x1F170 && cp <= 0x1F189);
}

std::string join_path(const std::string& prefix, const std::string& name) {
  if (prefix.empty()) return name;
  return prefix + "." + name;
}

// lineno must be there; end_lineno falls back to it.
Result<std::pair<uint32_t, uint32_t>> line_span(const Ast& ast, PyObject* node) {
  // A missing lineno is an error. A missing end_lineno gives a one-line span such as (12, 12).
  auto start = int_attr(node, ast.n.lineno);
  if (!start) return fail(std::move(start.error()));
  auto line_start = static_cast<uint32_t>(*start);
  auto end = int_attr(node, ast.n.end_lineno);
  return std::pair{line_start, end ? static_cast<uint32_t>(*end) : line_start};
}

// Handles module-level constants only. The first target must be a plain name in constant style, so
// "MAX_SIZE = 10" gives a Constant while "x = 1", "a.B = 1" or "A, B = 1, 2" give nothing.
Status extract_constant(Ast& ast, PyObject* statement, std::vector<Definition>& definitions) {
  PyRef targets = attr(statement, ast.n.targets);
  auto items = list_items(targets.get());
  if (items.empty()) return {};
  // Chained assignments (A = B = 1) only name their first target.
  auto name = opt_string_attr(items[0], ast.n.id);
  if (!name || !is_constant_name(*name)) return {};
  auto line = int_attr(statement, ast.n.lineno);
  if (!line) return fail(std::move(line.error()));
  Definition d;
  d.name = std::move(*name);
  // The span is the statement's first line alone, even for an assignment spread over several
  // lines.
  d.line_start = d.line_end = static_cast<uint32_t>(*line);
  d.kind = DefinitionKind::Constant;
  definitions.push_back(std::move(d));
  return {};
}

Status extract_class(Ast& ast, PyObject* node, std::vector<Definition>& definitions, const std::string& class_path,
                     const ModuleTables& tables, const SourceLines& source) {
  // Name and line span are required; docstring, decorators, bases and body fall back to empty when
  // unreadable.
  const Names& n = ast.n;
  Definition d;
  auto name = string_attr(node, n.name);
  if (!name) return fail(std::move(name.error()));
  d.name = std::move(*name);
  auto lines = line_span(ast, node);
  if (!lines) return fail(std::move(lines.error()));
  std::tie(d.line_start, d.line_end) = *lines;
  auto docstring = extract_docstring(ast, node);
  if (!docstring) return fail(std::move(docstring.error()));
  d.docstring = std::move(*docstring);
  // A class keeps its decorator tags; a route path on a class means nothing.
  auto decorated = decorator_tags(ast, node);
  if (!decorated) return fail(std::move(decorated.error()));
  d.tags = std::move(decorated->tags);

  PyRef bases = attr(node, n.bases);
  // A base gives its id or its attribute name, so pydantic.BaseModel is recorded as "BaseModel". A
  // base such as Generic[T] has neither and is left out.
  for (PyObject* base : list_items(bases.get())) {
    auto text = opt_string_attr(base, n.id);
    if (!text) text = opt_string_attr(base, n.attr);
    if (text) d.bases.push_back(std::move(*text));
  }

  PyRef body = attr(node, n.body);
  uint32_t fields = 0;
  // Counts annotated assignments directly in the class body only. For example, "name: str" and
  // "age: int = 0" count 2, while annotations inside methods are not seen.
  for (PyObject* statement : list_items(body.get())) {
    if (ast.kind(statement) == NodeKind::AnnAssign) ++fields;
  }
  d.field_count = fields;
  auto validators = count_validator_methods(ast, node);
  if (!validators) return fail(std::move(validators.error()));
  d.validator_count = *validators;

  for (const auto& base : d.bases) {
    // The match is on the last name part only, and the tag is added once however many bases match.
    if (base == "BaseModel" || base == "BaseSettings" || base == "BaseConfig") {
      d.tags.emplace_back("pydantic_model");
      break;
    }
  }
  if (has_pydantic_model_tag(d.tags)) {
    auto summary = summarize_pydantic_fields(ast, node);
    if (!summary) return fail(std::move(summary.error()));
    d.pydantic_fields_summary = std::move(*summary);
    summary = summarize_pydantic_validators(ast, node);
    if (!summary) return fail(std::move(summary.error()));
    d.pydantic_validators_summary = std::move(*summary);
  }
  d.roles = fastapi_roles_from_tags(d.tags);
  d.kind = DefinitionKind::Class;
  d.class_path = class_path;
  // The members' path is built before d is moved into the vector, after which d.name is no longer
  // usable.
  std::string inner_path = join_path(class_path, d.name);
  // The class goes in first, so it precedes every definition nested in it.
  definitions.push_back(std::move(d));

  if (!body || !PyList_Check(body.get())) return {};
  for (PyObject* statement : list_items(body.get())) {
    // Members are extracted under the extended path, so functions become Methods and class-level
    // assignments are skipped.
    if (auto st = extract_definitions(ast, statement, definitions, inner_path, tables, source); !st) return st;
  }
  return {};
}

// Appends `separator` and the source text of the annotation held in `slot`
// of `owner`, when there is one. An annotation whose text cannot be cut
// from the source (only a tree edited after parsing has no positions) is
// left out, as if the parameter had none.
void append_annotation(const Ast& ast, PyObject* owner, PyObject* slot, const SourceLines& source,
                       std::string_view separator, std::string& signature) {
  PyRef annotation = attr(owner, slot);
  if (!annotation || annotation.get() == Py_None) return;
  auto text = node_source_text(ast, annotation.get(), source);
  if (!text) return;
  signature += separator;
  signature += *text;
}

// response_model texts of route decorator calls, first use first, no repeats.
Result<std::vector<std::string>> response_models(Ast& ast, PyObject* function) {
  // For example, @router.get("/a", response_model=Item) and @app.POST("/b", response_model=Item)
  // give ["Item"] once. A response_model of None, or one whose text is empty, is skipped.
  const Names& n = ast.n;
  std::vector<std::string> models;
  PyRef decorators = attr(function, n.decorator_list);
  for (PyObject* decorator : list_items(decorators.get())) {
    if (ast.kind(decorator) != NodeKind::Call) continue;
    PyRef func = attr(decorator, n.func);
    if (!func || ast.kind(func.get()) != NodeKind::Attribute) continue;
    auto method = opt_string_attr(func.get(), n.attr);
    // Any receiver qualifies: router.get, app.get, anything.GET.
    if (!method || !is_http_method(core::lower_full(*method))) continue;
    PyRef keywords = attr(decorator, n.keywords);
    for (PyObject* keyword : list_items(keywords.get())) {
      if (opt_string_attr(keyword, n.arg) != "response_model") continue;
      PyRef value = attr(keyword, n.value);
      if (!value || value.get() == Py_None) continue;
      auto text = expression_text(ast, value.get());
      if (!text) return fail(std::move(text.error()));
      if (text->empty() || std::find(models.begin(), models.end(), *text) != models.end()) continue;
      models.push_back(std::move(*text));
    }
  }
  return models;
}

}  // namespace

bool is_constant_name(std::string_view name) {
  // Every code point must be '_' or uppercase. "MAX_SIZE" passes, "MAX_2" fails on the digit, and
  // "_" alone passes.
  if (name.empty()) return false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    // Malformed UTF-8 makes utf8proc_iterate return a negative length, so the name is rejected.
    if (used <= 0) return false;
    if (cp != '_' && !is_uppercase(cp)) return false;
    p += used;
    left -= used;
  }
  return true;
}

std::string trim_unicode_space(std::string_view text) { return std::string(core::trim_white_space(text)); }

bool has_pydantic_model_tag(const std::vector<std::string>& tags) {
  return std::find(tags.begin(), tags.end(), "pydantic_model") != tags.end();
}

Status extract_definitions(Ast& ast, PyObject* statement, std::vector<Definition>& definitions,
                           const std::string& class_path, const ModuleTables& tables, const SourceLines& source) {
  Nest nest(ast);
  if (nest.too_deep()) return fail(nesting_error());
  // Class names are identifiers, never empty: an empty path means module level.
  const bool in_class = !class_path.empty();
  // Only statements directly in a module or class body are seen; definitions under if or try
  // blocks are not extracted.
  switch (ast.kind(statement)) {
    case NodeKind::Assign:
      // Assignments inside a class are never constants.
      if (in_class) return {};
      return extract_constant(ast, statement, definitions);
    case NodeKind::ClassDef:
      return extract_class(ast, statement, definitions, class_path, tables, source);
    case NodeKind::FunctionDef:
    case NodeKind::AsyncFunctionDef: {
      auto d = extract_function_definition(ast, statement, class_path,
                                           ast.kind(statement) == NodeKind::AsyncFunctionDef, tables, source);
      if (!d) return fail(std::move(d.error()));
      definitions.push_back(std::move(*d));
      return {};
    }
    default:
      return {};
  }
}

Result<Definition> extract_function_definition(Ast& ast, PyObject* function, const std::string& class_path,
                                               bool is_async, const ModuleTables& tables, const SourceLines& source) {
  // Name, line span and the args node are required, and every later step passes its failure up
  // unchanged.
  const Names& n = ast.n;
  Definition d;
  auto name = string_attr(function, n.name);
  if (!name) return fail(std::move(name.error()));
  d.name = std::move(*name);
  auto lines = line_span(ast, function);
  if (!lines) return fail(std::move(lines.error()));
  std::tie(d.line_start, d.line_end) = *lines;

  // Only the ordinary positional parameters show in the signature.
  auto args = required_attr(function, n.args);
  if (!args) {
    const auto* pf = args.error().get_if<AtlasError::ParseFile>();
    // The host reason gets a prefix: a ParseFile error contributes its message, and any other
    // error its full message().
    return fail(access_error("Failed to get function args: " + (pf ? pf->message : args.error().message())));
  }
  // For example, def f(a: int, b=1, *rest, key: str) -> bool gives "f(a: int, b) -> bool".
  // Defaults, *args, keyword-only, **kwargs and positional-only parameters are all left out.
  std::string signature = d.name + "(";
  PyRef positional = attr(args->get(), n.args);
  bool first = true;
  for (PyObject* arg : list_items(positional.get())) {
    auto arg_name = opt_string_attr(arg, n.arg);
    // A parameter whose name cannot be read is skipped without a stray separator, since `first`
    // only flips after a name is written.
    if (!arg_name) continue;
    if (!first) signature += ", ";
    first = false;
    signature += *arg_name;
    append_annotation(ast, arg, n.annotation, source, ": ", signature);
  }
  signature += ')';
  append_annotation(ast, function, n.returns, source, " -> ", signature);
  d.signature = std::move(signature);

  auto docstring = extract_docstring(ast, function);
  if (!docstring) return fail(std::move(docstring.error()));
  d.docstring = std::move(*docstring);
  auto decorated = decorator_tags(ast, function);
  if (!decorated) return fail(std::move(decorated.error()));
  d.tags = std::move(decorated->tags);
  d.route_path = std::move(decorated->route_path);
  auto models = response_models(ast, function);
  if (!models) return fail(std::move(models.error()));
  d.response_models = std::move(*models);
  auto parameters = extract_parameters(ast, function, tables);
  if (!parameters) return fail(std::move(parameters.error()));
  d.parameters = std::move(*parameters);
  auto generator = function_contains_yield(ast, function);
  if (!generator) return fail(std::move(generator.error()));
  d.is_generator = *generator;
  d.roles = fastapi_roles_from_tags(d.tags);

  // The first "router_" tag names the router whose prefix applies ("router_mount" names "mount").
  for (const auto& tag : d.tags) {
    // For tags ["http_get", "fastapi_route", "router_api"], "api" is looked up. When it is absent
    // no prefix is set, and the loop still stops, so a later router_ tag is never tried.
    if (tag.size() >= 7 && tag.starts_with("router_")) {
      auto it = tables.router_prefixes.find(std::string_view(tag).substr(7));
      if (it != tables.router_prefixes.end()) d.router_prefix = it->second;
      break;
    }
  }
  // Any function inside a class is a Method, static and class methods included.
  d.kind = class_path.empty() ? DefinitionKind::Function : DefinitionKind::Method;
  d.is_async = is_async;
  d.class_path = class_path;
  return d;
}

// The docstring is the first body statement when that statement is an expression whose value is a
// str constant. A bytes constant or any other first statement gives none.
Result<std::optional<std::string>> extract_docstring(Ast& ast, PyObject* node) {
  const Names& n = ast.n;
  PyRef body = attr(node, n.body);
  auto items = list_items(body.get());
  if (items.empty()) return std::nullopt;
  if (ast.kind(items[0]) != NodeKind::Expr) return std::nullopt;
  PyRef value = attr(items[0], n.value);
  if (!value || ast.kind(value.get()) != NodeKind::Constant) return std::nullopt;
  PyRef constant = attr(value.get(), n.value);
  auto text = str_value(constant.get());
  if (!text) return std::nullopt;
  // Surrounding Unicode white space is trimmed, so an all-space docstring gives an empty string
  // rather than none.
  return trim_unicode_space(*text);
}

Result<uint32_t> count_validator_methods(Ast& ast, PyObject* class_node) {
  PyRef body = attr(class_node, ast.n.body);
  uint32_t count = 0;
  for (PyObject* statement : list_items(body.get())) {
    NodeKind kind = ast.kind(statement);
    // Only functions directly in the class body are examined; nested classes are not searched.
    if (kind != NodeKind::FunctionDef && kind != NodeKind::AsyncFunctionDef) continue;
    PyRef decorators = attr(statement, ast.n.decorator_list);
    for (PyObject* decorator : list_items(decorators.get())) {
      auto is_validator = is_validator_decorator(ast, decorator);
      // Only the nesting error can arrive here.
      if (!is_validator) return fail(std::move(is_validator.error()));
      if (*is_validator) {
        ++count;
        // A method counts once however many validator decorators it carries.
        break;
      }
    }
  }
  return count;
}

}  // namespace kolma::atlas::parser
