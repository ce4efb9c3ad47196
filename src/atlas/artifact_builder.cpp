/*
 * Turns the definitions of one parsed file into index artifacts, and derives from the file's path
 * the relative text, dotted module path and feature that all its records share.
 * artifacts_from_parsed_file works these out once per file. For each definition it then picks the
 * kind from tags or the definition kind, builds the qualified name from module, class chain and
 * name, and collects deduplicated dependencies before moving the definition's fields in.
 */
#include "atlas/artifact_builder.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/logging.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {

namespace fs = std::filesystem;

std::string path_to_module(std::string_view relative_path) {
  std::string out(relative_path);
  std::replace(out.begin(), out.end(), '/', '.');
  std::replace(out.begin(), out.end(), '\\', '.');
  return out;
}

namespace {

// "." and the empty piece a trailing separator leaves say nothing about
// where a path lies, so the prefix test looks past them.
bool is_filler(const fs::path& component) { return component.empty() || component == "."; }

// Walks both paths one component at a time, skipping filler on each side; each root component must
// equal the next path component, else nullopt. Example: root "/a/./b/" and path "/a/b/c/./d" give
// "c/d".
std::optional<fs::path> strip_root(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  while (true) {
    while (r != root.end() && is_filler(*r)) ++r;
    while (p != path.end() && is_filler(*p)) ++p;
    if (r == root.end()) break;
    if (p == path.end() || *r != *p) return std::nullopt;
    ++r;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!is_filler(*p)) rest /= *p;
  }
  return rest;
}

}  // namespace

// A path outside the root falls back to its full native text, so the result is not always
// relative.
std::string relative_path_text(const fs::path& root, const fs::path& path) {
  if (auto rel = strip_root(root, path)) return core::lossy_utf8(rel->native());
  return core::lossy_utf8(path.native());
}

std::string module_path_of(std::string_view relative_path) {
  constexpr std::string_view kSuffix = ".py";
  while (relative_path.ends_with(kSuffix)) relative_path.remove_suffix(kSuffix.size());
  return path_to_module(relative_path);
}

std::optional<std::string> feature_of(std::string_view relative_path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Splits on "/" only; a leading, trailing or doubled slash leaves empty pieces.
  while (true) {
    size_t slash = relative_path.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(relative_path.substr(start));
      break;
    }
    pieces.push_back(relative_path.substr(start, slash - start));
    start = slash + 1;
  }
  // A "features" piece wins wherever it lies, provided a piece follows it, even a file name:
  // "features/a.py" yields "a.py".
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == "features") return std::string(pieces[i + 1]);
  }
  // Otherwise a path under "app" or "src" names its second piece unless that piece is a shared
  // directory: "src/core/x.py" yields none, "app/orders.py" yields "orders.py".
  if (pieces.size() >= 2 && (pieces[0] == "app" || pieces[0] == "src")) {
    static constexpr std::array<std::string_view, 6> kShared = {"lib", "core", "tests", "utils", "common",
                                                                "__pycache__"};
    if (std::find(kShared.begin(), kShared.end(), pieces[1]) != kShared.end()) return std::nullopt;
    return std::string(pieces[1]);
  }
  return std::nullopt;
}

ArtifactKind artifact_kind_of(const Definition& def) {
  // Tags are tried in order and the first endpoint, contract or model tag decides, so with several
  // present their order matters.
  for (const std::string& tag : def.tags) {
    if (tag == "http_get" || tag == "http_put" || tag == "http_post" || tag == "http_delete" ||
        tag == "fastapi_route") {
      return ArtifactKind::Endpoint;
    }
    if (tag == "contract") return ArtifactKind::Contract;
    if (tag == "pydantic_model") return ArtifactKind::Model;
  }
  switch (def.kind) {
    case DefinitionKind::Function: return def.is_async ? ArtifactKind::AsyncFunction : ArtifactKind::Function;
    case DefinitionKind::Class: return ArtifactKind::Class;
    case DefinitionKind::Method: return ArtifactKind::Method;
    case DefinitionKind::Constant: return ArtifactKind::Constant;
  }
  return ArtifactKind::Function;
}

namespace {

std::optional<std::string> http_method_of(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    // The text after the first "http_" prefix: "http_get" gives "get", a bare "http_" gives an
    // empty text, and "fastapi_route" gives no method.
    if (tag.size() >= 5 && tag.starts_with("http_")) return tag.substr(5);
  }
  return std::nullopt;
}

void push_unique(std::vector<std::string>& out, std::unordered_set<std::string_view>& seen, const std::string& text) {
  // The set keeps views of `text`, so each text must outlive the set.
  if (seen.insert(text).second) out.push_back(text);
}

}  // namespace

std::vector<Artifact> artifacts_from_parsed_file(const fs::path& project_root, ParsedFile parsed,
                                                 const fs::path& path) {
  const std::string rel = relative_path_text(project_root, path);
  const std::string module_path = module_path_of(rel);
  const std::optional<std::string> feature = feature_of(rel);

  std::vector<Artifact> out;
  out.reserve(parsed.definitions.size());
  for (Definition& def : parsed.definitions) {
    Artifact a;
    a.kind = artifact_kind_of(def);
    // Example: module "app.api", class path "Outer.Inner" and name "run" give
    // "app.api.Outer.Inner.run".
    a.qualified_name = module_path;
    a.qualified_name += '.';
    if (!def.class_path.empty()) {
      a.qualified_name += def.class_path;
      a.qualified_name += '.';
    }
    a.qualified_name += def.name;
    a.http_method = http_method_of(def.tags);

    // The sets point into the definition's parameters, which outlive them.
    std::unordered_set<std::string_view> seen_deps;
    std::unordered_set<std::string_view> seen_security;
    // Only dependency parameters that carry a dependency text count; security ones go to both
    // lists, each kept in first-seen order.
    for (const Parameter& param : def.parameters) {
      if (!param.is_dependency || !param.dependency) continue;
      push_unique(a.direct_dependencies, seen_deps, *param.dependency);
      if (param.is_security) push_unique(a.security_dependencies, seen_security, *param.dependency);
    }

    // Moved only now, after the qualified name was built from it.
    a.symbol_name = std::move(def.name);
    a.file_path = fs::path(rel);
    a.module_path = module_path;
    a.signature = std::move(def.signature);
    a.docstring = std::move(def.docstring);
    a.feature = feature;
    a.tags = std::move(def.tags);
    a.line_start = def.line_start;
    a.line_end = def.line_end;
    a.route_path = std::move(def.route_path);
    a.router_prefix = std::move(def.router_prefix);
    a.request_models = std::move(def.request_models);
    a.response_models = std::move(def.response_models);
    a.pydantic_fields_summary = std::move(def.pydantic_fields_summary);
    a.pydantic_validators_summary = std::move(def.pydantic_validators_summary);
    out.push_back(std::move(a));
  }

  KLOG(log::Level::Debug, "kolma_atlas::artifact", "Processed artifacts",
       log::display("file", core::lossy_utf8(path.native())), log::u64("count", out.size()));
  return out;
}

}  // namespace kolma::atlas
