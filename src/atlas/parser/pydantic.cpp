/*
 * Builds two compact JSON summaries of a class body: one entry per annotated assignment (name,
 * annotation text, whether a value is assigned) and one per validator decorator on a method
 * (method name, decorator name, constant string fields, mode). Each public function walks only the
 * direct statements of the class body, gathers plain records, sorts them so the output does not
 * depend on declaration order, and serializes them with ordered_json so keys keep the order they
 * were set in. Both return no value instead of an empty array when nothing matched, and pass on
 * any expression_text or dotted_name failure unchanged.
 */
#include "atlas/parser/pydantic.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "atlas/parser/calls.hpp"
#include "atlas/parser/expression_text.hpp"

namespace kolma::atlas::parser {

namespace {

using Json = nlohmann::ordered_json;

struct FieldSummary {
  std::string name;
  std::optional<std::string> type_expr;
  bool has_default = false;
};

struct ValidatorSummary {
  std::string name;
  std::string kind;
  std::vector<std::string> fields;
  std::optional<std::string> mode;
};

// An absent text becomes JSON null, so every entry carries all of its keys.
Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Strings are escaped the JSON minimum way and written raw as UTF-8 otherwise.
Result<std::string> write_json(const Json& value, const char* what) {
  try {
    // Indent -1 gives one line with no padding; the strict handler makes a string holding invalid
    // UTF-8 throw, which is reported as an access error naming the summary.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(access_error(std::string("Failed to serialize ") + what + ": " + e.what()));
  }
}

bool is_validator_name(std::string_view name) {
  // Compared against the bare last name only, so a module-qualified decorator matches as well.
  return name == "validator" || name == "field_validator" || name == "model_validator";
}

// Fields and mode of a called validator decorator.
void read_validator_call(Ast& ast, PyObject* call, ValidatorSummary& v) {
  PyRef args = attr(call, ast.n.args);
  for (PyObject* arg : list_items(args.get())) {
    // Only positional string constants count as fields: @field_validator("b", "a", mode="before")
    // gives fields ["a", "b"] and mode "before"; a non-string constant is skipped.
    if (ast.kind(arg) != NodeKind::Constant) continue;
    PyRef value = attr(arg, ast.n.value);
    if (auto text = str_value(value.get())) v.fields.push_back(std::move(*text));
  }
  std::stable_sort(v.fields.begin(), v.fields.end());
  PyRef keywords = attr(call, ast.n.keywords);
  for (PyObject* keyword : list_items(keywords.get())) {
    // A `**kwargs` keyword has no name, so it never matches; the first "mode" keyword whose value
    // is a string constant wins.
    if (opt_string_attr(keyword, ast.n.arg) != "mode") continue;
    PyRef value = attr(keyword, ast.n.value);
    if (!value || ast.kind(value.get()) != NodeKind::Constant) continue;
    PyRef mode = attr(value.get(), ast.n.value);
    if (auto text = str_value(mode.get())) {
      v.mode = std::move(*text);
      break;
    }
  }
}

}  // namespace

Result<std::optional<std::string>> summarize_pydantic_fields(Ast& ast, PyObject* class_node) {
  const Names& n = ast.n;
  PyRef body = attr(class_node, n.body);
  std::vector<FieldSummary> fields;
  for (PyObject* statement : list_items(body.get())) {
    // Only annotated assignments count as fields; plain assignments, methods and nested classes
    // are skipped.
    if (ast.kind(statement) != NodeKind::AnnAssign) continue;
    PyRef target = attr(statement, n.target);
    if (!target) continue;
    auto name = opt_string_attr(target.get(), n.id);
    // A target that is an attribute, as in `self.x: int`, is recorded under its attribute name
    // "x".
    if (!name) name = opt_string_attr(target.get(), n.attr);
    if (!name) continue;
    FieldSummary f{std::move(*name), std::nullopt, false};
    PyRef annotation = attr(statement, n.annotation);
    if (annotation && annotation.get() != Py_None) {
      auto text = expression_text(ast, annotation.get());
      if (!text) return fail(std::move(text.error()));
      // An empty annotation text leaves type_expr absent, written as null.
      if (!text->empty()) f.type_expr = std::move(*text);
    }
    PyRef value = attr(statement, n.value);
    // The host stores None for a missing value, while `x: int = None` has a Constant node as
    // value, so it still counts as having a default.
    f.has_default = value && value.get() != Py_None;
    fields.push_back(std::move(f));
  }
  if (fields.empty()) return std::nullopt;
  // Stable, so fields declared twice under one name keep their declaration order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const FieldSummary& a, const FieldSummary& b) { return a.name < b.name; });
  Json out = Json::array();
  for (const auto& f : fields) {
    Json entry = Json::object();
    entry["name"] = f.name;
    entry["type_expr"] = nullable(f.type_expr);
    entry["has_default"] = f.has_default;
    out.push_back(std::move(entry));
  }
  auto text = write_json(out, "pydantic_fields_summary");
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> summarize_pydantic_validators(Ast& ast, PyObject* class_node) {
  const Names& n = ast.n;
  PyRef body = attr(class_node, n.body);
  std::vector<ValidatorSummary> validators;
  for (PyObject* statement : list_items(body.get())) {
    NodeKind kind = ast.kind(statement);
    if (kind != NodeKind::FunctionDef && kind != NodeKind::AsyncFunctionDef) continue;
    auto method = opt_string_attr(statement, n.name);
    if (!method) continue;
    PyRef decorators = attr(statement, n.decorator_list);
    // A missing or non-list decorator list is skipped instead of failing the class.
    if (!decorators || !PyList_Check(decorators.get())) continue;
    for (PyObject* decorator : list_items(decorators.get())) {
      std::optional<std::string> validator;
      const NodeKind dkind = ast.kind(decorator);
      if (dkind == NodeKind::Name) {
        validator = opt_string_attr(decorator, n.id);
      } else if (dkind == NodeKind::Attribute) {
        validator = opt_string_attr(decorator, n.attr);
      } else if (dkind == NodeKind::Call) {
        if (PyRef func = attr(decorator, n.func)) {
          auto dotted = dotted_name(ast, func.get());
          if (!dotted) return fail(std::move(dotted.error()));
          auto dot = dotted->text.rfind('.');
          // The called expression is cut to its last dotted segment:
          // `pydantic.field_validator(...)` gives "field_validator".
          validator = dot == std::string::npos ? std::move(dotted->text) : dotted->text.substr(dot + 1);
        }
      }
      // Each matching decorator adds its own entry, so a method carrying two validator decorators
      // yields two entries.
      if (!validator || !is_validator_name(*validator)) continue;
      ValidatorSummary v{*method, std::move(*validator), {}, std::nullopt};
      // A bare decorator (name or attribute) has no arguments, so its entry keeps no fields and no
      // mode.
      if (dkind == NodeKind::Call) {
        read_validator_call(ast, decorator, v);
      }
      validators.push_back(std::move(v));
    }
  }
  if (validators.empty()) return std::nullopt;
  // Field lists are not compared, so entries that tie on name, kind and mode keep their decorator
  // order.
  std::stable_sort(validators.begin(), validators.end(), [](const ValidatorSummary& a, const ValidatorSummary& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.mode < b.mode;  // an absent mode sorts first
  });
  Json out = Json::array();
  for (const auto& v : validators) {
    Json entry = Json::object();
    entry["name"] = v.name;
    entry["kind"] = v.kind;
    entry["fields"] = v.fields;
    entry["mode"] = nullable(v.mode);
    out.push_back(std::move(entry));
  }
  auto text = write_json(out, "pydantic_validators_summary");
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace kolma::atlas::parser
