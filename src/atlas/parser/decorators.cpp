#include "atlas/parser/decorators.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "core/unicode_text.hpp"

namespace kolma::atlas::parser {

namespace {

constexpr std::array<std::string_view, 7> kHttpMethods = {"get", "put", "post", "head", "patch", "delete", "options"};

// Bare-name decorators kept as tags under the same word (Contract aside).
constexpr std::array<std::string_view, 7> kPlainDecorators = {
    "property", "override", "deprecated", "abstractmethod", "dataclass", "classmethod", "staticmethod"};

// "router_" + the identifier of a plain variable, when `value` is one.
void add_router_tag(const Ast& ast, PyObject* attribute, std::vector<std::string>& tags) {
  PyRef value = attr(attribute, ast.n.value);
  if (!value) return;
  if (auto id = name_id(ast, value.get())) tags.push_back("router_" + *id);
}

// The `path=` keyword of a call when it is a string constant.
std::optional<std::string> path_keyword(const Ast& ast, PyObject* call) {
  PyRef keywords = attr(call, ast.n.keywords);
  for (PyObject* keyword : list_items(keywords.get())) {
    if (opt_string_attr(keyword, ast.n.arg) != "path") continue;
    PyRef value = attr(keyword, ast.n.value);
    return string_constant(ast, value.get());
  }
  return std::nullopt;
}

// Whether the tags from `first` on, those of one decorator, make it a route decorator.
bool route_tag_since(const std::vector<std::string>& tags, std::size_t first) {
  return std::find(tags.begin() + static_cast<std::ptrdiff_t>(first), tags.end(), "fastapi_route") != tags.end();
}

}  // namespace

bool is_http_method(std::string_view lowered) {
  for (auto m : kHttpMethods) {
    if (m == lowered) return true;
  }
  return false;
}

Result<DecoratorTags> decorator_tags(Ast& ast, PyObject* node) {
  DecoratorTags out;
  // Rate-limit, cache and permission decorators take a string too
  // (@limiter.limit("10/minute")); that text is not where the route is
  // served. So once a function has a route decorator, above or below the
  // others, only a route decorator gives its path, and a route whose path is
  // no string constant (a name, an f-string) leaves it unknown rather than
  // letting another decorator's string fill in.
  bool has_route = false;
  std::optional<std::string> route_candidate;
  std::optional<std::string> other_candidate;
  PyRef list = attr(node, ast.n.decorator_list);
  for (PyObject* decorator : list_items(list.get())) {
    const std::size_t first_tag = out.tags.size();
    auto candidate = decorator_to_tags(ast, decorator, out.tags);
    if (!candidate) return fail(std::move(candidate.error()));
    const bool is_route = route_tag_since(out.tags, first_tag);
    has_route = has_route || is_route;
    if (*candidate) (is_route ? route_candidate : other_candidate) = std::move(*candidate);
  }
  out.route_path = has_route ? std::move(route_candidate) : std::move(other_candidate);
  return out;
}

Result<std::optional<std::string>> decorator_to_tags(Ast& ast, PyObject* decorator, std::vector<std::string>& tags) {
  Nest nest(ast);
  if (nest.too_deep()) return fail(nesting_error());
  const Names& n = ast.n;
  switch (ast.kind(decorator)) {
    case NodeKind::Name: {
      auto id = opt_string_attr(decorator, n.id);
      if (!id) return std::nullopt;
      if (*id == "Contract") {
        tags.emplace_back("contract");
      } else {
        for (auto word : kPlainDecorators) {
          if (*id == word) {
            tags.emplace_back(word);
            break;
          }
        }
      }
      return std::nullopt;
    }
    case NodeKind::Attribute: {
      auto name = opt_string_attr(decorator, n.attr);
      if (!name) return std::nullopt;
      std::string lowered = core::lower_full(*name);
      if (is_http_method(lowered)) {
        tags.push_back("http_" + lowered);
        tags.emplace_back("fastapi_route");
        add_router_tag(ast, decorator, tags);
      } else if (*name == "include_router") {
        tags.emplace_back("router_mount");
      }
      return std::nullopt;
    }
    case NodeKind::Call: {
      PyRef func = attr(decorator, n.func);
      PyRef args = attr(decorator, n.args);
      auto positional = list_items(args.get());
      // The first positional argument, when it is a string constant.
      std::optional<std::string> candidate;
      if (!positional.empty()) candidate = string_constant(ast, positional[0]);
      if (!func) return std::nullopt;
      // The call's own tags come after those of the called expression.
      std::vector<std::string> own;
      if (ast.kind(func.get()) == NodeKind::Attribute) {
        if (auto name = opt_string_attr(func.get(), n.attr)) {
          if (*name == "middleware") {
            own.emplace_back("fastapi_middleware");
            add_router_tag(ast, func.get(), own);
          } else if (*name == "on_event") {
            if (candidate == "startup") {
              own.emplace_back("fastapi_lifespan_startup");
            } else if (candidate == "shutdown") {
              own.emplace_back("fastapi_lifespan_shutdown");
            }
            add_router_tag(ast, func.get(), own);
          }
        }
      }
      const std::size_t first_tag = tags.size();
      auto inner = decorator_to_tags(ast, func.get(), tags);
      if (!inner) return inner;
      // A route's first parameter is its path, which may be given by name.
      if (positional.empty() && route_tag_since(tags, first_tag)) candidate = path_keyword(ast, decorator);
      for (auto& tag : own) tags.push_back(std::move(tag));
      return candidate;
    }
    default:
      return std::nullopt;
  }
}

std::vector<FastapiRole> fastapi_roles_from_tags(const std::vector<std::string>& tags) {
  static constexpr std::pair<std::string_view, FastapiRole> kOrder[] = {
      {"fastapi_route", FastapiRole::Route},
      {"fastapi_middleware", FastapiRole::Middleware},
      {"fastapi_lifespan_startup", FastapiRole::LifespanStartup},
      {"fastapi_lifespan_shutdown", FastapiRole::LifespanShutdown},
  };
  std::vector<FastapiRole> roles;
  if (tags.empty()) return roles;
  for (const auto& [tag, role] : kOrder) {
    for (const auto& t : tags) {
      if (t == tag) {
        roles.push_back(role);
        break;
      }
    }
  }
  return roles;
}

Result<bool> is_validator_decorator(Ast& ast, PyObject* decorator) {
  Nest nest(ast);
  if (nest.too_deep()) return fail(nesting_error());
  std::optional<std::string> id;
  switch (ast.kind(decorator)) {
    case NodeKind::Name:
      id = opt_string_attr(decorator, ast.n.id);
      break;
    case NodeKind::Attribute:
      id = opt_string_attr(decorator, ast.n.attr);
      break;
    case NodeKind::Call: {
      PyRef func = attr(decorator, ast.n.func);
      if (!func) return false;
      return is_validator_decorator(ast, func.get());
    }
    default:
      return false;
  }
  return id && (*id == "validator" || *id == "field_validator" || *id == "model_validator");
}

}  // namespace kolma::atlas::parser
