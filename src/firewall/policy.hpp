// The firewall policy: which packages a project may import, which import
// paths are blocked and why, known misspellings of popular packages, and
// which prefixes belong to the project itself. Read from
// `<root>/.kolma/firewall.yaml`, or the built-in production policy.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/error.hpp"

namespace kolma::firewall {

enum class PolicyMode : uint8_t { Strict = 0, AuditOnly = 1, Disabled = 2 };
enum class Severity : uint8_t { Critical = 0, High = 1, Medium = 2, Low = 3 };

// "strict", "audit_only", "disabled": the texts of the file and the reports.
std::string_view policy_mode_text(PolicyMode mode);
// "Strict", "AuditOnly", "Disabled": the names shown by get_policy_info.
std::string_view policy_mode_name(PolicyMode mode);
// "Critical", "High", "Medium", "Low".
std::string_view severity_text(Severity severity);

struct BlockedPattern {
  std::string pattern;
  std::string reason;
  Severity severity = Severity::Medium;
  std::vector<std::string> alternatives;
  bool is_prefix_match = false;
  bool operator==(const BlockedPattern&) const = default;
};

struct KnownTypo {
  std::string actual;
  std::vector<std::string> typos;
  bool operator==(const KnownTypo&) const = default;
};

struct TypoDetectionConfig {
  bool enabled = true;
  std::size_t max_edit_distance = 2;
  std::vector<KnownTypo> known_typos;
  bool operator==(const TypoDetectionConfig&) const = default;
};

inline constexpr std::string_view kDefaultAtlasDbPath = "atlas.sqlite";
inline constexpr std::string_view kDefaultPolicyVersion = "1.0";

struct PolicyAtlasConfig {
  bool enabled = true;
  std::string db_path = std::string(kDefaultAtlasDbPath);
  uint64_t cache_ttl = 300;
  bool fail_open = true;
  bool operator==(const PolicyAtlasConfig&) const = default;
};

struct Policy {
  std::string version = std::string(kDefaultPolicyVersion);
  PolicyMode mode = PolicyMode::Strict;
  std::vector<std::string> allowed_packages;  // specs: a name, maybe with a version condition or extras
  std::vector<BlockedPattern> blocked_patterns;
  std::vector<std::string> allowed_internal_patterns;
  TypoDetectionConfig typo_detection;
  PolicyAtlasConfig atlas;
  std::vector<std::string> internal_prefixes;
  bool operator==(const Policy&) const = default;

  // Reads one YAML document; the error is the reader's message.
  static std::expected<Policy, std::string> from_yaml(std::string_view text);

  // The built-in production policy, used whenever the file is missing or
  // unusable. Not the same as a file without keys (the fields' defaults).
  static Policy production_defaults();

  // Refuses a strict policy without allowed packages, and any allowed
  // entry that names no package.
  std::expected<void, FirewallError> validate() const;
};

// The bare package name of an allowed-package spec: "requests>=2.0" gives
// "requests", " pydantic[email] " gives "pydantic".
std::string package_name_from_spec(std::string_view spec);

}  // namespace kolma::firewall
