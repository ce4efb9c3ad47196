/*
 * Turns the text of one policy YAML document into a Policy and checks it. Each record reader hands
 * core::yaml a table of field names and a callback. The callback is called with the table index of
 * each key found, switches on that index and stores the value into the struct being built. The
 * readers nest, so the policy's callback calls those of its sections and list items. The shared
 * text tables map enum values to their texts, and validate applies the rules that parsing alone
 * does not.
 */
#include "firewall/policy.hpp"

#include <array>
#include <limits>

#include "core/unicode_text.hpp"
#include "core/yaml_reader.hpp"

namespace kolma::firewall {
namespace {

namespace yaml = core::yaml;
using yaml::Read;
using yaml::Status;
using yaml::Value;

// policy_mode_text indexes this table by the enum value, so its order must follow PolicyMode. The
// same table is handed to read_enum, so the file and the reports use the same texts.
constexpr std::array<std::string_view, 3> kModeTexts = {"strict", "audit_only", "disabled"};
// Ordered as Severity's values, since severity_text indexes it by them.
constexpr std::array<std::string_view, 4> kSeverityTexts = {"Critical", "High", "Medium", "Low"};

// Case numbers are positions in kFields, and the default arm takes position 4, is_prefix_match.
// Adding or reordering names therefore means changing the switch too. Only pattern and reason are
// required; a missing severity stays Medium, alternatives stays empty and is_prefix_match stays
// false.
Read<BlockedPattern> read_blocked_pattern(const Value& v) {
  static constexpr std::array<std::string_view, 5> kFields = {"pattern", "reason", "severity", "alternatives",
                                                              "is_prefix_match"};
  BlockedPattern p;
  auto seen = yaml::read_record(v, "BlockedPattern", kFields, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_text(value), p.pattern);
      case 1: return yaml::assign(yaml::read_text(value), p.reason);
      case 2: return yaml::assign(yaml::read_enum<Severity>(value, kSeverityTexts), p.severity);
      case 3: return yaml::assign(yaml::read_text_list(value), p.alternatives);
      default: return yaml::assign(yaml::read_bool(value), p.is_prefix_match);
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto s = yaml::require_fields(v, kFields, *seen, {0, 1}); !s) return std::unexpected(std::move(s.error()));
  return p;
}

// Both keys are required, so an entry that names only the actual package is refused.
Read<KnownTypo> read_known_typo(const Value& v) {
  static constexpr std::array<std::string_view, 2> kFields = {"actual", "typos"};
  KnownTypo t;
  auto seen = yaml::read_record(v, "KnownTypo", kFields, [&](std::size_t field, const Value& value) -> Status {
    if (field == 0) return yaml::assign(yaml::read_text(value), t.actual);
    return yaml::assign(yaml::read_text_list(value), t.typos);
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto s = yaml::require_fields(v, kFields, *seen, {0, 1}); !s) return std::unexpected(std::move(s.error()));
  return t;
}

// Fills an existing config in place and requires no key. Any key the section lacks keeps the value
// it already had, which is TypoDetectionConfig's default when called from read_policy.
Status read_typo_detection(const Value& v, TypoDetectionConfig& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"enabled", "max_edit_distance", "known_typos"};
  auto seen = yaml::read_record(v, "TypoDetectionConfig", kFields, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_bool(value), out.enabled);
      case 1: {
        // The limit is the full size_t range, which bounds the value before the cast below.
        auto n = yaml::read_unsigned(value, std::numeric_limits<std::size_t>::max());
        if (!n) return std::unexpected(std::move(n.error()));
        out.max_edit_distance = static_cast<std::size_t>(*n);
        return {};
      }
      default: return yaml::assign(yaml::read_list<KnownTypo>(value, read_known_typo), out.known_typos);
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

// Follows the same in-place pattern as read_typo_detection, with every key optional. Absent keys
// keep their values: by default enabled, atlas.sqlite, 300 and fail open.
Status read_atlas(const Value& v, PolicyAtlasConfig& out) {
  static constexpr std::array<std::string_view, 4> kFields = {"enabled", "db_path", "cache_ttl", "fail_open"};
  // The section shares its type name with the configuration file's atlas
  // section.
  auto seen = yaml::read_record(v, "AtlasConfig", kFields, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_bool(value), out.enabled);
      case 1: return yaml::assign(yaml::read_text(value), out.db_path);
      case 2: return yaml::assign(yaml::read_unsigned(value, std::numeric_limits<uint64_t>::max()), out.cache_ttl);
      default: return yaml::assign(yaml::read_bool(value), out.fail_open);
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

// No key of the policy is required, so an absent key keeps its member default. For example, a
// document that sets only allowed_packages gets strict mode and version 1.0. The two sections are
// written straight into p.
Read<Policy> read_policy(const Value& root) {
  static constexpr std::array<std::string_view, 8> kFields = {
      "version", "mode", "allowed_packages", "blocked_patterns", "allowed_internal_patterns",
      "typo_detection", "atlas", "internal_prefixes"};
  Policy p;
  auto seen = yaml::read_record(root, "Policy", kFields, [&](std::size_t field, const Value& value) -> Status {
    switch (field) {
      case 0: return yaml::assign(yaml::read_text(value), p.version);
      case 1: return yaml::assign(yaml::read_enum<PolicyMode>(value, kModeTexts), p.mode);
      case 2: return yaml::assign(yaml::read_text_list(value), p.allowed_packages);
      case 3: return yaml::assign(yaml::read_list<BlockedPattern>(value, read_blocked_pattern), p.blocked_patterns);
      case 4: return yaml::assign(yaml::read_text_list(value), p.allowed_internal_patterns);
      case 5: return read_typo_detection(value, p.typo_detection);
      case 6: return read_atlas(value, p.atlas);
      default: return yaml::assign(yaml::read_text_list(value), p.internal_prefixes);
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return p;
}

}  // namespace

// The enum's underlying value is the index, so AuditOnly (1) gives audit_only.
std::string_view policy_mode_text(PolicyMode mode) { return kModeTexts[static_cast<std::size_t>(mode)]; }

// Uses the enum's own spelling, from a table separate from the file texts.
std::string_view policy_mode_name(PolicyMode mode) {
  static constexpr std::array<std::string_view, 3> kNames = {"Strict", "AuditOnly", "Disabled"};
  return kNames[static_cast<std::size_t>(mode)];
}

std::string_view severity_text(Severity severity) { return kSeverityTexts[static_cast<std::size_t>(severity)]; }

// Fails at two points, both reduced to message text: the YAML parse itself, and then the record
// readers walking from the document root.
std::expected<Policy, std::string> Policy::from_yaml(std::string_view text) {
  auto doc = yaml::Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_policy(Value(*doc, doc->root(), ""));
}

// Only Strict demands a non-empty list; AuditOnly and Disabled pass with none. The loop stops at
// the first entry without a name, and both errors name config rather than the file path.
std::expected<void, FirewallError> Policy::validate() const {
  if (mode == PolicyMode::Strict && allowed_packages.empty()) {
    return std::unexpected(FirewallError::PolicyError{"config", "No allowed packages in strict mode"});
  }
  for (const std::string& spec : allowed_packages) {
    // An entry fails here only when its trimmed text is empty.
    if (package_name_from_spec(spec).empty()) {
      return std::unexpected(
          FirewallError::PolicyError{"config", "allowed_packages contains empty or invalid entries"});
    }
  }
  return {};
}

// Trims white space, then cuts at the first version-operator character, extras bracket or plain
// space. "requests>=2.0" is cut at index 8 and gives "requests"; "foo bar" gives "foo".
std::string package_name_from_spec(std::string_view spec) {
  std::string_view trimmed = core::trim_white_space(spec);
  // Only the plain space ends a name; other white space inside is kept.
  std::size_t cut = trimmed.find_first_of("<>=!~[ ");
  // With no such character, the trimmed spec is itself the name. With one at index 0, as in
  // "==1.0", nothing precedes it and the whole trimmed spec is returned. So only a spec that is
  // empty after trimming yields an empty name.
  if (cut == std::string_view::npos || cut == 0) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut));
}

}  // namespace kolma::firewall
