/*
 * Renders a FirewallError in two forms by visiting its variant with one lambda per alternative.
 * message gives the display text with fields inserted verbatim. debug_text gives a structural form
 * in which every text field passes through quoted. Overloaded merges the lambdas into one visitor,
 * so each alternative of Variant needs a lambda in both visits or the visit does not compile.
 */
#include "firewall/error.hpp"

namespace kolma::firewall {
namespace {

// Inherits the call operator of every lambda given, so std::visit picks the one whose parameter
// type matches the active alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// This deduction guide lets Overloaded{...} take its base types from the lambdas themselves.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Escapes only the double quote, backslash, newline, carriage return and tab. Every other byte,
// including other control bytes and UTF-8 sequences, is copied as is. A tab between x and y gives
// the six characters "x\ty", quotes included.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Joins the quoted items with a comma and a space inside brackets, so an empty list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

}  // namespace

// The InternalNotFound text leaves out its suggestions; only debug_text shows them.
std::string FirewallError::message() const {
  return std::visit(
      Overloaded{
          [](const BlockedPattern& e) {
            return "Package '" + e.package + "' blocked by pattern '" + e.pattern + "': " + e.reason;
          },
          [](const Typosquat& e) {
            return "Possible typosquatting: '" + e.package + "' looks like '" + e.intended +
                   "' (distance: " + std::to_string(e.distance) + ")";
          },
          [](const InternalNotFound& e) { return "Internal import '" + e.module + "' not found in codebase"; },
          [](const PolicyError& e) { return "Policy error in '" + e.config_path + "': " + e.reason; },
          [](const AnalysisError& e) { return "Analysis error in '" + e.file + "': " + e.reason; },
          [](const RulesNotFound& e) { return "Rules file not found: " + e.path; },
          [](const InvalidRule& e) { return "Invalid rule '" + e.name + "': " + e.reason; },
          [](const YamlParse& e) { return "YAML parse error: " + e.text; },
          [](const Io& e) { return "Firewall I/O error: " + e.text; },
      },
      value);
}

// Numbers such as the typosquat distance appear unquoted. Every text field, including each
// suggestion, is quoted.
std::string FirewallError::debug_text() const {
  return std::visit(
      Overloaded{
          [](const BlockedPattern& e) {
            return "BlockedPattern { package: " + quoted(e.package) + ", pattern: " + quoted(e.pattern) +
                   ", reason: " + quoted(e.reason) + " }";
          },
          [](const Typosquat& e) {
            return "Typosquat { package: " + quoted(e.package) + ", intended: " + quoted(e.intended) +
                   ", distance: " + std::to_string(e.distance) + " }";
          },
          [](const InternalNotFound& e) {
            return "InternalNotFound { module: " + quoted(e.module) + ", suggestions: " + quoted_list(e.suggestions) +
                   " }";
          },
          [](const PolicyError& e) {
            return "PolicyError { config_path: " + quoted(e.config_path) + ", reason: " + quoted(e.reason) + " }";
          },
          [](const AnalysisError& e) {
            return "AnalysisError { file: " + quoted(e.file) + ", reason: " + quoted(e.reason) + " }";
          },
          [](const RulesNotFound& e) { return "RulesNotFound { path: " + quoted(e.path) + " }"; },
          [](const InvalidRule& e) {
            return "InvalidRule { name: " + quoted(e.name) + ", reason: " + quoted(e.reason) + " }";
          },
          [](const YamlParse& e) { return "YamlParse(" + quoted(e.text) + ")"; },
          [](const Io& e) { return "Io(" + quoted(e.text) + ")"; },
      },
      value);
}

}  // namespace kolma::firewall
