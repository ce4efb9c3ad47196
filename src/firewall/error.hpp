// The one error type of the dependency firewall. Its display text is what
// users see: the reason of a blocked import, or the cause in the warning of
// a policy fallback. No variant is ever raised into Python.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kolma::firewall {

struct FirewallError {
  struct BlockedPattern { std::string package; std::string pattern; std::string reason; };
  struct Typosquat { std::string package; std::string intended; std::size_t distance; };
  struct InternalNotFound { std::string module; std::vector<std::string> suggestions; };
  struct PolicyError { std::string config_path; std::string reason; };
  struct AnalysisError { std::string file; std::string reason; };
  struct RulesNotFound { std::string path; };
  struct InvalidRule { std::string name; std::string reason; };
  struct YamlParse { std::string text; };
  struct Io { std::string text; };

  using Variant = std::variant<BlockedPattern, Typosquat, InternalNotFound, PolicyError, AnalysisError,
                               RulesNotFound, InvalidRule, YamlParse, Io>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  FirewallError(V&& v) : value(std::forward<V>(v)) {}

  template <class V> bool is() const { return std::holds_alternative<V>(value); }
  template <class V> const V* get_if() const { return std::get_if<V>(&value); }

  // The display text; fields are inserted verbatim.
  std::string message() const;
  // The structural form: variant name and fields by name.
  std::string debug_text() const;
};

}  // namespace kolma::firewall
