// The decision core of the firewall: one import path in, one verdict out.
// Built once per firewall from its policy; read-only afterwards. The
// policy's mode changes no decision.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "firewall/error.hpp"
#include "firewall/pattern_trie.hpp"
#include "firewall/policy.hpp"
#include "firewall/typosquat.hpp"

namespace kolma::firewall {

struct ValidationResult {
  struct Allowed {};
  struct Blocked {
    FirewallError error;  // always FirewallError::BlockedPattern
  };
  struct Typosquat {
    std::string intended;
    std::size_t distance;
  };
  struct Unknown {};

  std::variant<Allowed, Blocked, Typosquat, Unknown> value;

  bool allowed() const { return std::holds_alternative<Allowed>(value); }
  // "allowed", "blocked", "typosquat" or "unknown".
  std::string_view status() const;
};

class ImportValidator {
 public:
  explicit ImportValidator(const Policy& policy);

  // Never fails: every text, the empty one included, gets a verdict.
  ValidationResult validate(std::string_view import_path) const;

  const TypoDetector& typo_detector() const { return typo_detector_; }

 private:
  std::unordered_set<std::string> stdlib_modules_;
  std::set<std::string> allowed_;
  TypoDetector typo_detector_;
  PatternTrie blocked_;
  std::size_t max_edit_distance_;
  std::vector<std::string> internal_prefixes_;
  bool typo_enabled_;
};

}  // namespace kolma::firewall
