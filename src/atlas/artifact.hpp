// The unit of the index: one record per definition of one Python file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::atlas {

enum class ArtifactKind : uint8_t {
  Function = 0,
  AsyncFunction = 1,
  Class = 2,
  Method = 3,
  Endpoint = 4,
  Contract = 5,
  Model = 6,
  Constant = 7,
  TypeAlias = 8,
};

inline constexpr std::string_view kArtifactKindTexts[] = {
    "function", "async_function", "class", "method", "endpoint", "contract", "model", "constant", "type_alias"};

inline std::string_view artifact_kind_text(ArtifactKind k) { return kArtifactKindTexts[static_cast<uint8_t>(k)]; }

// Stored texts are lower-cased before the lookup; any other text reads as a function.
ArtifactKind artifact_kind_from_text(std::string_view text);

struct Artifact {
  std::string symbol_name;
  std::string qualified_name;
  ArtifactKind kind = ArtifactKind::Function;
  std::filesystem::path file_path;  // relative to the project root
  std::string module_path;
  std::optional<std::string> signature;
  std::optional<std::string> docstring;
  std::optional<std::string> feature;
  std::vector<std::string> tags;
  std::optional<std::string> hash;
  uint32_t line_start = 0;
  uint32_t line_end = 0;
  std::optional<std::string> http_method;
  std::optional<std::string> route_path;
  std::optional<std::string> router_prefix;
  std::vector<std::string> direct_dependencies;
  std::vector<std::string> dependency_chain;
  std::vector<std::string> security_dependencies;
  std::vector<std::string> request_models;
  std::vector<std::string> response_models;
  std::optional<std::string> pydantic_fields_summary;
  std::optional<std::string> pydantic_validators_summary;
};

}  // namespace kolma::atlas
