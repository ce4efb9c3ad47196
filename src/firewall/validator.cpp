/*
 * Gives each import path one verdict, using lookup structures built from the policy at
 * construction. Blocked patterns go into a trie and standard-library names into a hash set.
 * Allowed package names go into an ordered set, which also seeds the typo detector. validate
 * checks blocked patterns, then the standard library, allowed names, internal prefixes and finally
 * typo detection, so the first match decides the verdict.
 */
#include "firewall/validator.hpp"

#include "core/unicode_text.hpp"
#include "firewall/stdlib_modules.hpp"

namespace kolma::firewall {
namespace {

std::unordered_set<std::string> parse_module_list(std::string_view text) {
  std::unordered_set<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    out.emplace(core::trim_white_space(line));
  }
  return out;
}

std::set<std::string> allowed_names(const Policy& policy) {
  std::set<std::string> out;
  for (const std::string& spec : policy.allowed_packages) out.insert(package_name_from_spec(spec));
  return out;
}

}  // namespace

std::string_view ValidationResult::status() const {
  static constexpr std::string_view kStatus[] = {"allowed", "blocked", "typosquat", "unknown"};
  // The index follows the order of the variant's alternatives, so adding or reordering an
  // alternative means changing this table the same way.
  return kStatus[value.index()];
}

// typo_detector_ is built from allowed_, which works only because allowed_ is declared before
// typo_detector_ in the class. If the fields were reordered, the detector would receive a set that
// is not yet constructed.
ImportValidator::ImportValidator(const Policy& policy)
    : stdlib_modules_(parse_module_list(kStdlibModules)),
      allowed_(allowed_names(policy)),
      typo_detector_(allowed_, policy.typo_detection.known_typos),
      max_edit_distance_(policy.typo_detection.max_edit_distance),
      internal_prefixes_(policy.internal_prefixes),
      typo_enabled_(policy.typo_detection.enabled) {
  for (const BlockedPattern& p : policy.blocked_patterns) blocked_.insert(p);
}

ValidationResult ImportValidator::validate(std::string_view import_path) const {
  if (const BlockedPattern* p = blocked_.find(import_path)) {
    return {ValidationResult::Blocked{
        FirewallError::BlockedPattern{std::string(import_path), p->pattern, p->reason}}};
  }
  // "os.path" gives "os", a path without a dot is its own top level, and ".mod" gives an empty
  // name.
  const std::string top_level(import_path.substr(0, import_path.find('.')));
  // Submodules of the standard library ("os.path", "collections.abc") are
  // the standard library too; what must stay out is blocked above.
  if (stdlib_modules_.contains(top_level)) return {ValidationResult::Allowed{}};
  if (allowed_.contains(top_level)) return {ValidationResult::Allowed{}};
  for (const std::string& prefix : internal_prefixes_) {
    // This compares the whole path, not the top level. An internal match ends as Unknown before
    // typo detection, so such a path is never reported as a typosquat.
    if (import_path.starts_with(prefix)) return {ValidationResult::Unknown{}};
  }
  // A relative import (empty top-level name) belongs to the project, and a
  // name is never a typosquat of itself.
  if (typo_enabled_ && !typo_detector_.is_empty() && !top_level.empty()) {
    if (auto found = typo_detector_.detect(top_level, max_edit_distance_); found && found->first != top_level) {
      return {ValidationResult::Typosquat{std::move(found->first), found->second}};
    }
  }
  return {ValidationResult::Unknown{}};
}

}  // namespace kolma::firewall
