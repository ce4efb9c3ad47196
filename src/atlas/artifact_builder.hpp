// Turning the definitions of one parsed file into index artifacts, and the
// path rules (relative path, module path, feature) that every record of a
// file shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/artifact.hpp"
#include "atlas/parser/parsed_file.hpp"

namespace kolma::atlas {

// Every "/" and "\" becomes "."; callers strip the ".py" suffixes first.
std::string path_to_module(std::string_view relative_path);

// `path` with `root` removed by whole components, as lossy UTF-8 text; the
// whole path when it does not lie under the root.
std::string relative_path_text(const std::filesystem::path& root, const std::filesystem::path& path);

// Dotted module path of a root-relative path text: every trailing ".py"
// removed, then separators turned into dots.
std::string module_path_of(std::string_view relative_path);

// The feature a file belongs to, from the pieces of its relative path
// ("features/<name>/..." or "app|src/<name>/...").
std::optional<std::string> feature_of(std::string_view relative_path);

// One artifact per definition, in definition order. Methods and nested
// classes carry their enclosing classes in the qualified name
// (`pkg.mod.Class.method`), so same-named methods of different classes stay
// distinct rows and match the callers named by the call edges.
std::vector<Artifact> artifacts_from_parsed_file(const std::filesystem::path& project_root, ParsedFile parsed,
                                                 const std::filesystem::path& path);

// Kind of one definition: the first deciding tag, else the definition kind.
ArtifactKind artifact_kind_of(const Definition& def);

}  // namespace kolma::atlas
