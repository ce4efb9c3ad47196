// Per-file FastAPI wiring gathered from the module's top level before any
// definition is extracted, and read by the extraction of every function.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kolma::atlas::parser {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct DependencyAlias {
  std::string target;
  bool is_security = false;
};

struct ModuleTables {
  TextMap<std::string> router_prefixes;             // router variable -> effective URL prefix
  TextMap<DependencyAlias> dependency_aliases;      // Annotated[..., Depends(x)] aliases
  TextSet security_schemes;                         // OAuth2PasswordBearer variables
};

}  // namespace kolma::atlas::parser
