/*
 * Turns one parsed file's imports and calls into stored records. A module map built from the
 * files' relative paths resolves dotted names to project files. Relative imports are first rebased
 * on the importer's own module path, and names matching no file fall back to a path made from the
 * dots.
 */
#include "atlas/scan_records.hpp"

#include <algorithm>

#include "atlas/artifact_builder.hpp"

namespace kolma::atlas {

ModuleMap build_module_map(const std::filesystem::path& project_root, const std::vector<std::filesystem::path>& files) {
  ModuleMap map;
  map.reserve(files.size());
  for (const auto& file : files) {
    std::string rel = relative_path_text(project_root, file);
    // When two files yield the same module path, the later one in `files` wins.
    map.insert_or_assign(module_path_of(rel), std::move(rel));
  }
  return map;
}

std::string import_target_module(std::string_view importer_module, const ParsedImport& import) {
  if (!import.is_relative) return import.module;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = importer_module.find('.', start);
    pieces.push_back(importer_module.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The level strips that many trailing pieces: an importer a.b.c with level 1 and module x keeps
  // a.b and gives a.b.x. A level at or past the piece count keeps nothing.
  size_t keep = import.level > pieces.size() ? 0 : pieces.size() - import.level;
  // With no pieces kept, only the written module name is returned, which may be empty.
  if (keep == 0) return import.module;
  std::string base(pieces[0]);
  for (size_t i = 1; i < keep; ++i) {
    base += '.';
    base += pieces[i];
  }
  if (!import.module.empty()) {
    base += '.';
    base += import.module;
  }
  return base;
}

namespace {

// Where an import leads when no project file has the dotted name.
std::string dotted_to_path(std::string_view dotted) {
  std::string out(dotted);
  // For example, "pkg.mod" becomes "pkg/mod.py".
  std::replace(out.begin(), out.end(), '.', '/');
  out += ".py";
  return out;
}

const std::string* lookup(const ModuleMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

ImportType import_type_of(const ParsedImport& import) {
  if (import.is_wildcard) return ImportType::Wildcard;
  if (import.is_relative) return ImportType::Relative;
  if (!import.names.empty()) return ImportType::From;
  return ImportType::Module;
}

}  // namespace

void append_import_records(const ModuleMap& module_map, std::string_view relative_path,
                           const std::vector<ParsedImport>& imports, std::vector<ImportRecord>& out) {
  const std::string importer_module = module_path_of(relative_path);
  for (const ParsedImport& import : imports) {
    const std::string target = import_target_module(importer_module, import);
    ImportRecord base;
    base.source_file = std::string(relative_path);
    base.import_type = import_type_of(import);
    base.line_number = import.line;
    base.alias = import.alias;
    base.is_wildcard = import.is_wildcard;

    // A plain import yields one record, naming the module itself.
    if (import.names.empty()) {
      ImportRecord rec = base;
      const std::string* hit = lookup(module_map, target);
      rec.target_file = hit ? *hit : dotted_to_path(target);
      rec.import_name = target;
      out.push_back(std::move(rec));
      continue;
    }
    for (const std::string& name : import.names) {
      ImportRecord rec = base;
      // Each imported name is tried first as a submodule, then as the module itself, then as the
      // dotted fallback: from pkg import mod looks up pkg.mod, then pkg. An empty target uses the
      // name alone.
      std::string candidate = target.empty() ? name : target + "." + name;
      if (const std::string* hit = lookup(module_map, candidate)) {
        rec.target_file = *hit;
      } else if (const std::string* module_hit = lookup(module_map, target)) {
        rec.target_file = *module_hit;
      } else {
        rec.target_file = dotted_to_path(candidate);
      }
      rec.import_name = std::move(candidate);
      out.push_back(std::move(rec));
    }
  }
}

void append_call_edges(std::string_view relative_path, const std::vector<ParsedCall>& calls,
                       std::vector<CallEdge>& out) {
  const std::string module_path = module_path_of(relative_path);
  for (const ParsedCall& call : calls) {
    CallEdge edge;
    // A call with no enclosing caller is attributed to the module path itself.
    edge.caller_qualified_name = call.caller.empty() ? module_path : module_path + "." + call.caller;
    edge.callee_qualified_name = call.callee;
    edge.caller_file = std::string(relative_path);
    edge.line_number = call.line;
    // Async takes precedence over method when a call is both.
    edge.call_type = call.is_async ? CallType::Async : call.is_method ? CallType::Method : CallType::Direct;
    out.push_back(std::move(edge));
  }
}

}  // namespace kolma::atlas
