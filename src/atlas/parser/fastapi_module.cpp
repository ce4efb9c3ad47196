#include "atlas/parser/fastapi_module.hpp"

#include <algorithm>

#include "atlas/parser/calls.hpp"
#include "atlas/parser/definitions.hpp"
#include "atlas/parser/module_tables.hpp"
#include "atlas/parser/parameters.hpp"

namespace kolma::atlas::parser {

namespace {

// `x = ...` with a plain name as first target: the name.
std::optional<std::string> assigned_name(const Ast& ast, PyObject* statement) {
  if (ast.kind(statement) != NodeKind::Assign) return std::nullopt;
  PyRef targets = attr(statement, ast.n.targets);
  auto items = list_items(targets.get());
  if (items.empty() || ast.kind(items[0]) != NodeKind::Name) return std::nullopt;
  return opt_string_attr(items[0], ast.n.id);
}

// The text of a keyword's value when it is a string constant.
std::optional<std::string> string_keyword_value(const Ast& ast, PyObject* keyword) {
  PyRef value = attr(keyword, ast.n.value);
  return string_constant(ast, value.get());
}

void record_router(const Ast& ast, PyObject* statement, ModuleTables& tables) {
  auto variable = assigned_name(ast, statement);
  if (!variable) return;
  PyRef call = attr(statement, ast.n.value);
  if (!call || ast.kind(call.get()) != NodeKind::Call) return;
  PyRef func = attr(call.get(), ast.n.func);
  if (!func) return;
  std::optional<std::string> callee;
  if (ast.kind(func.get()) == NodeKind::Name) {
    callee = opt_string_attr(func.get(), ast.n.id);
  } else if (ast.kind(func.get()) == NodeKind::Attribute) {
    callee = opt_string_attr(func.get(), ast.n.attr);
  }
  if (callee != "APIRouter") return;
  PyRef keywords = attr(call.get(), ast.n.keywords);
  for (PyObject* keyword : list_items(keywords.get())) {
    if (opt_string_attr(keyword, ast.n.arg) != "prefix") continue;
    if (auto prefix = string_keyword_value(ast, keyword)) tables.router_prefixes[*variable] = std::move(*prefix);
  }
}

// parent.include_router(child, prefix='/x'): the child's prefix becomes the
// parent's, the include prefix and its own, in that order, as the table
// stands at this statement.
// `longest` bounds a composed prefix: prefixes are pieces of the file's own
// text, so a longer one can only come from a router included into itself,
// directly or round a loop, which doubles the prefix with every line (the
// application refuses such wiring). That include is left out.
void record_include(const Ast& ast, PyObject* statement, ModuleTables& tables, std::size_t longest) {
  if (ast.kind(statement) != NodeKind::Expr) return;
  PyRef call = attr(statement, ast.n.value);
  if (!call || ast.kind(call.get()) != NodeKind::Call) return;
  PyRef func = attr(call.get(), ast.n.func);
  if (!func || ast.kind(func.get()) != NodeKind::Attribute) return;
  if (opt_string_attr(func.get(), ast.n.attr) != "include_router") return;
  std::optional<std::string> parent;
  if (PyRef value = attr(func.get(), ast.n.value)) parent = name_id(ast, value.get());
  PyRef args = attr(call.get(), ast.n.args);
  auto positional = list_items(args.get());
  if (positional.empty() || ast.kind(positional[0]) != NodeKind::Name) return;
  auto child = opt_string_attr(positional[0], ast.n.id);
  if (!child) return;
  std::optional<std::string> include_prefix;
  PyRef keywords = attr(call.get(), ast.n.keywords);
  for (PyObject* keyword : list_items(keywords.get())) {
    if (opt_string_attr(keyword, ast.n.arg) != "prefix") continue;
    include_prefix = string_keyword_value(ast, keyword);
    if (include_prefix) break;
  }
  if (!include_prefix) return;
  // The child's entry first: inserting it may move the parent's.
  auto& entry = tables.router_prefixes[*child];
  std::string_view parent_prefix;
  if (parent) {
    if (auto it = tables.router_prefixes.find(*parent); it != tables.router_prefixes.end()) parent_prefix = it->second;
  }
  if (parent_prefix.size() + include_prefix->size() + entry.size() > longest) return;
  entry = std::string(parent_prefix) + *include_prefix + entry;
}

Status record_alias(Ast& ast, PyObject* statement, ModuleTables& tables) {
  auto variable = assigned_name(ast, statement);
  if (!variable) return {};
  PyRef value = attr(statement, ast.n.value);
  if (!value) return {};
  auto target = annotated_dependency(ast, value.get());
  if (!target) return fail(std::move(target.error()));
  if (*target) tables.dependency_aliases[*variable] = DependencyAlias{std::move((*target)->target), (*target)->is_security};
  return {};
}

Status record_security_scheme(Ast& ast, PyObject* statement, ModuleTables& tables) {
  auto variable = assigned_name(ast, statement);
  if (!variable) return {};
  PyRef call = attr(statement, ast.n.value);
  if (!call || ast.kind(call.get()) != NodeKind::Call) return {};
  PyRef func = attr(call.get(), ast.n.func);
  if (!func) return {};
  auto callee = dotted_name(ast, func.get());
  if (!callee) return fail(std::move(callee.error()));
  if (callee_matches(callee->text, "OAuth2PasswordBearer")) tables.security_schemes.insert(std::move(*variable));
  return {};
}

// Names of this file's pydantic models used in the annotations of a route's
// parameters, dependencies and background-task parameters left out.
std::vector<std::string> request_models(const Definition& route, const TextSet& model_names) {
  std::vector<std::string> models;
  for (const auto& p : route.parameters) {
    if (p.is_dependency || p.is_background_tasks) continue;
    for (const auto& name : p.annotation_names) {
      if (model_names.contains(name) && std::find(models.begin(), models.end(), name) == models.end()) {
        models.push_back(name);
      }
    }
  }
  return models;
}

}  // namespace

Result<std::vector<Definition>> extract_module_definitions(Ast& ast, PyObject* module, const SourceLines& source) {
  auto body = required_attr(module, ast.n.body);
  if (!body) {
    const auto* pf = body.error().get_if<AtlasError::ParseFile>();
    return fail(access_error("Failed to get AST body: " + (pf ? pf->message : body.error().message())));
  }
  std::vector<Definition> definitions;
  if (!PyList_Check(body->get())) return definitions;
  const auto statements = list_items(body->get());

  // All wiring is known before the first definition, so a route above the
  // include_router that mounts its router still gets the composed prefix.
  ModuleTables tables;
  for (PyObject* s : statements) record_router(ast, s, tables);
  for (PyObject* s : statements) record_include(ast, s, tables, source.size());
  for (PyObject* s : statements) {
    if (auto st = record_alias(ast, s, tables); !st) return fail(std::move(st.error()));
  }
  for (PyObject* s : statements) {
    if (auto st = record_security_scheme(ast, s, tables); !st) return fail(std::move(st.error()));
  }
  for (PyObject* s : statements) {
    if (auto st = extract_definitions(ast, s, definitions, std::string(), tables, source); !st) {
      return fail(std::move(st.error()));
    }
  }

  TextSet model_names;
  for (const auto& d : definitions) {
    if (has_pydantic_model_tag(d.tags)) model_names.insert(d.name);
  }
  for (auto& d : definitions) {
    if (std::find(d.tags.begin(), d.tags.end(), "fastapi_route") != d.tags.end()) {
      d.request_models = request_models(d, model_names);
    }
  }
  return definitions;
}

}  // namespace kolma::atlas::parser
