// Artifacts for the analysis tests, written the way qualified names read.
#pragma once

#include <string>
#include <string_view>

#include "atlas/artifact.hpp"

namespace kolma::atlas::testing {

// `qualified` is "<module>:<rest>", rest being a name or Class.name; the file
// is the module path with "/" for "." and ".py" added.
inline Artifact art(std::string_view qualified, ArtifactKind kind = ArtifactKind::Function, uint32_t line = 1) {
  const auto colon = qualified.find(':');
  Artifact a;
  a.module_path = std::string(qualified.substr(0, colon));
  const std::string rest(qualified.substr(colon + 1));
  a.qualified_name = a.module_path + "." + rest;
  const auto dot = rest.rfind('.');
  a.symbol_name = dot == std::string::npos ? rest : rest.substr(dot + 1);
  std::string file = a.module_path;
  for (char& c : file) c = c == '.' ? '/' : c;
  a.file_path = file + ".py";
  a.kind = kind;
  a.line_start = line;
  a.line_end = line + 1;
  return a;
}

}  // namespace kolma::atlas::testing
