// Reading firewall policies from YAML, their validation, and the built-in
// production policy.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "firewall/error.hpp"
#include "firewall/policy.hpp"

using namespace kolma::firewall;

namespace {

// Returns the error text of a refused document and stops the test if the document is accepted.
std::string refusal(const std::string& yaml) {
  auto p = Policy::from_yaml(yaml);
  REQUIRE_MESSAGE(!p.has_value(), "accepted: " << yaml);
  return p.error();
}

// Returns the parsed policy, stopping the test with the document and its error when it is refused.
Policy accepted(const std::string& yaml) {
  auto p = Policy::from_yaml(yaml);
  REQUIRE_MESSAGE(p.has_value(), yaml << " -> " << (p ? "" : p.error()));
  return *p;
}

}  // namespace

TEST_CASE("firewall policy: empty documents read as every field's default") {
  // Empty text, comments only, a bare document start and a start-end pair all parse as the default
  // Policy.
  for (std::string yaml : {"", "# only a comment\n\n# and another\n", "---\n", "---\n...\n"}) {
    CAPTURE(yaml);
    Policy p = accepted(yaml);
    CHECK(p == Policy{});
    CHECK(p.version == "1.0");
    CHECK(p.mode == PolicyMode::Strict);
    CHECK(p.typo_detection.enabled);
    CHECK(p.typo_detection.max_edit_distance == 2);
    CHECK(p.atlas.db_path == "atlas.sqlite");
    CHECK(p.atlas.cache_ttl == 300);
    CHECK(p.atlas.fail_open);
    // The defaults parse but do not validate, since strict mode with no allowed packages is
    // refused.
    CHECK(p.validate().error().message() == "Policy error in 'config': No allowed packages in strict mode");
  }
}

TEST_CASE("firewall policy: scalar typing of accepted values") {
  SUBCASE("text takes any scalar exactly as written") {
    struct Case { std::string yaml; std::string version; };
    // Scalars are kept as written: numbers, `true` and `~` stay text, and an empty value is the
    // empty text. Quotes are removed, and a literal block keeps its final newline.
    for (Case c : {Case{"version: 2.0", "2.0"}, Case{"version: 2", "2"}, Case{"version: ~", "~"},
                   Case{"version:", ""}, Case{"version: '1.0'", "1.0"}, Case{"version: true", "true"},
                   Case{"version: |\n  multi\n", "multi\n"}}) {
      CAPTURE(c.yaml);
      CHECK(accepted(c.yaml).version == c.version);
    }
  }
  SUBCASE("unsigned integers in every base, up to the field's width") {
    struct Case { std::string yaml; uint64_t ttl; };
    // Integers take 0x, 0o and 0b prefixes and a leading plus, from 0 to the full 64-bit range:
    // 0x12C is 300, 0o17 is 15 and 0b101 is 5.
    for (Case c : {Case{"atlas: {cache_ttl: 0x12C}", 300}, Case{"atlas: {cache_ttl: 0o17}", 15},
                   Case{"atlas: {cache_ttl: 0b101}", 5}, Case{"atlas: {cache_ttl: +42}", 42},
                   Case{"atlas: {cache_ttl: 0}", 0},
                   Case{"atlas: {cache_ttl: 18446744073709551615}", 18446744073709551615ull}}) {
      CAPTURE(c.yaml);
      CHECK(accepted(c.yaml).atlas.cache_ttl == c.ttl);
    }
    // max_edit_distance accepts 2^64 - 1, which the test expects to equal SIZE_MAX.
    CHECK(accepted("typo_detection: {max_edit_distance: 18446744073709551615}").typo_detection.max_edit_distance ==
          SIZE_MAX);
  }
  SUBCASE("booleans: the six plain spellings") {
    // Only these three spellings of each value are booleans; `yes`, `1` and a quoted `'true'` are
    // refused further down.
    for (const char* t : {"true", "True", "TRUE"}) {
      CHECK(accepted(std::string("blocked_patterns: [{pattern: a, reason: b, is_prefix_match: ") + t + "}]")
                .blocked_patterns[0]
                .is_prefix_match);
    }
    for (const char* f : {"false", "False", "FALSE"}) {
      CHECK_FALSE(accepted(std::string("atlas: {fail_open: ") + f + "}").atlas.fail_open);
    }
  }
  SUBCASE("enums match their texts exactly, quoted or not") {
    // Enum texts are case-sensitive (`Strict` and `audit-only` are refused below), but quoting
    // does not matter.
    CHECK(accepted("mode: audit_only").mode == PolicyMode::AuditOnly);
    CHECK(accepted("mode: 'disabled'").mode == PolicyMode::Disabled);
    CHECK(accepted("blocked_patterns:\n- {pattern: a, reason: b, severity: \"Low\"}").blocked_patterns[0].severity ==
          Severity::Low);
  }
}

TEST_CASE("firewall policy: sections, lists and records fill in their defaults") {
  SUBCASE("a section with no value, or with some keys, keeps the other defaults") {
    // A section key with an empty value yields the section's defaults, though an explicit `~` for
    // a section is refused below.
    Policy empty_section = accepted("typo_detection:\natlas:\n");
    CHECK(empty_section.typo_detection == TypoDetectionConfig{});
    CHECK(empty_section.atlas == PolicyAtlasConfig{});
    // Keys missing from a section keep their defaults.
    Policy partial = accepted("typo_detection:\n  enabled: false\n");
    CHECK_FALSE(partial.typo_detection.enabled);
    CHECK(partial.typo_detection.max_edit_distance == 2);
    CHECK(partial.typo_detection.known_typos.empty());
  }
  SUBCASE("a list key with no value is the empty list") {
    // An empty value for a list is the empty list, unlike `allowed_packages: ~`, which is refused.
    CHECK(accepted("allowed_packages:\ninternal_prefixes:\n").allowed_packages.empty());
  }
  SUBCASE("unknown keys are skipped whatever they hold, any number of times") {
    // Key names are case-sensitive, so `Mode` is unknown and skipped. Repeating a known key such
    // as `mode` is refused, as the refusal cases show.
    Policy p = accepted("extra: 1\nextra: [a, {b: c}]\nMode: strict\nmode: disabled\n");
    CHECK(p.mode == PolicyMode::Disabled);
  }
  SUBCASE("a complete document") {
    Policy p = accepted(R"(
version: "3"
mode: audit_only
allowed_packages: [requests>=2.0, "pydantic[email]"]
blocked_patterns:
  - pattern: pickle
    reason: RCE
    severity: Critical
    alternatives: [json]
    is_prefix_match: true
  - pattern: eval
    reason: code
allowed_internal_patterns: ["app.*"]
typo_detection:
  enabled: true
  max_edit_distance: 1
  known_typos:
    - actual: requests
      typos: [reqeusts, requsts]
atlas: {enabled: false, db_path: x.db, cache_ttl: 5, fail_open: false}
internal_prefixes: [app.]
)");
    CHECK(p.version == "3");
    CHECK(p.allowed_packages == std::vector<std::string>{"requests>=2.0", "pydantic[email]"});
    REQUIRE(p.blocked_patterns.size() == 2);
    CHECK(p.blocked_patterns[0] == BlockedPattern{"pickle", "RCE", Severity::Critical, {"json"}, true});
    // A pattern with only pattern and reason gets Medium severity, no alternatives and no prefix
    // matching.
    CHECK(p.blocked_patterns[1] == BlockedPattern{"eval", "code", Severity::Medium, {}, false});
    CHECK(p.allowed_internal_patterns == std::vector<std::string>{"app.*"});
    CHECK(p.typo_detection.max_edit_distance == 1);
    CHECK(p.typo_detection.known_typos == std::vector<KnownTypo>{{"requests", {"reqeusts", "requsts"}}});
    CHECK(p.atlas == PolicyAtlasConfig{false, "x.db", 5, false});
    CHECK(p.internal_prefixes == std::vector<std::string>{"app."});
  }
  SUBCASE("anchors and aliases read as the node they name") {
    // The anchor sits on an unknown key yet remains usable by the known keys that alias it.
    Policy p = accepted("x-common: &pkgs [requests, flask]\nallowed_packages: *pkgs\ninternal_prefixes: *pkgs\n");
    CHECK(p.allowed_packages == std::vector<std::string>{"requests", "flask"});
    CHECK(p.internal_prefixes == p.allowed_packages);
  }
}

TEST_CASE("firewall policy: refused documents name the rule, the key path and the position") {
  const std::string modes = "expected one of `strict`, `audit_only`, `disabled`";
  const std::string severities = "expected one of `Critical`, `High`, `Medium`, `Low`";
  struct Case { std::string yaml; std::string error; };
  // Messages name the key path, with `[i]` for list positions and dots between sections. They end
  // with `at line L column C`, counted from 1 at the offending node. Shape faults of the whole
  // document and a repeated top-level key carry no position. An empty enum value is an unknown
  // variant, not a default.
  const std::vector<Case> cases = {
      // document shape
      {"- a\n- b\n", "invalid type: sequence, expected struct Policy"},
      {"~", "invalid type: unit value, expected struct Policy"},
      {"just words", "invalid type: string \"just words\", expected struct Policy"},
      {"mode: strict\n---\nmode: strict\n",
       "deserializing from YAML containing more than one document is not supported"},
      // keys
      {"mode: strict\nmode: strict\n", "duplicate field `mode`"},
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"atlas:\n  enabled: true\n  enabled: true\n", "atlas: duplicate field `enabled` at line 2 column 3"},
      // enums
      {"mode: Strict", "mode: unknown variant `Strict`, " + modes + " at line 1 column 7"},
      {"mode: audit-only", "mode: unknown variant `audit-only`, " + modes + " at line 1 column 7"},
      {"mode: ~", "mode: unknown variant `~`, " + modes + " at line 1 column 7"},
      {"mode:", "mode: unknown variant ``, " + modes + " at line 1 column 6"},
      {"mode: [strict]", "mode: invalid type: sequence, expected a YAML tag starting with '!' at line 1 column 7"},
      {"blocked_patterns:\n  - pattern: a\n    reason: b\n  - pattern: c\n    reason: d\n    severity: medium\n",
       "blocked_patterns[1].severity: unknown variant `medium`, " + severities + " at line 6 column 15"},
      // texts, lists, sections, records
      {"version: [1]", "version: invalid type: sequence, expected a string at line 1 column 10"},
      {"allowed_packages: requests", "allowed_packages: invalid type: string \"requests\", expected a sequence at line 1 column 19"},
      {"allowed_packages: ~", "allowed_packages: invalid type: unit value, expected a sequence at line 1 column 19"},
      {"allowed_packages: [a, [b]]", "allowed_packages[1]: invalid type: sequence, expected a string at line 1 column 23"},
      {"typo_detection: ~", "typo_detection: invalid type: unit value, expected struct TypoDetectionConfig at line 1 column 17"},
      {"atlas: []", "atlas: invalid type: sequence, expected struct AtlasConfig at line 1 column 8"},
      {"blocked_patterns: [pickle]",
       "blocked_patterns[0]: invalid type: string \"pickle\", expected struct BlockedPattern at line 1 column 20"},
      {"blocked_patterns:\n  - pattern: pickle\n", "blocked_patterns[0]: missing field `reason` at line 2 column 5"},
      {"blocked_patterns:\n  - {}\n", "blocked_patterns[0]: missing field `pattern` at line 2 column 5"},
      {"typo_detection:\n  known_typos:\n    -\n",
       "typo_detection.known_typos[0]: missing field `actual` at line 3 column 6"},
      {"typo_detection:\n  known_typos:\n    - actual: x\n",
       "typo_detection.known_typos[0]: missing field `typos` at line 3 column 7"},
      // booleans
      {"atlas: {enabled: yes}", "atlas.enabled: invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {"atlas: {enabled: 1}", "atlas.enabled: invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {"atlas: {enabled: 'true'}", "atlas.enabled: invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {"atlas:\n  enabled:\n", "atlas.enabled: invalid type: unit value, expected a boolean at line 2 column 11"},
      // unsigned integers
      {"typo_detection: {max_edit_distance: -1}",
       "typo_detection.max_edit_distance: invalid type: integer `-1`, expected an unsigned integer at line 1 column 37"},
      {"typo_detection: {max_edit_distance: 18446744073709551616}",
       "typo_detection.max_edit_distance: invalid value: integer `18446744073709551616`, expected an unsigned integer "
       "no greater than 18446744073709551615 at line 1 column 37"},
      {"atlas: {cache_ttl: 1.5}", "atlas.cache_ttl: invalid type: floating point `1.5`, expected an unsigned integer at line 1 column 20"},
      {"atlas: {cache_ttl: '300'}", "atlas.cache_ttl: invalid type: string \"300\", expected an unsigned integer at line 1 column 20"},
      // the first fault in document order wins over a later one
      {"mode: bad\nversion: [x]\n", "mode: unknown variant `bad`, " + modes + " at line 1 column 7"},
  };
  // Each document must be refused with exactly this text. A missing record field is reported at
  // the record's start, and with several faults the first in document order is reported.
  for (const Case& c : cases) {
    CAPTURE(c.yaml);
    CHECK(refusal(c.yaml) == c.error);
  }
}

TEST_CASE("firewall policy: syntax errors carry libyaml's description and position") {
  std::string e = refusal("mode: [strict\n");
  // Only the position marker is checked, not the wording of the syntax error.
  CHECK(e.find(" at line ") != std::string::npos);
  // An alias to an anchor that was never defined is refused with its name.
  CHECK(refusal("a: *nowhere\n").starts_with("unknown anchor `nowhere`"));
}

TEST_CASE("firewall policy: hostile documents are refused, not expanded") {
  SUBCASE("aliases that would multiply the document") {
    // Each of b to k lists the previous anchor ten times, so a holds 10 items, b holds 100 and k
    // holds 10^11. The parser refuses instead of expanding that.
    std::string yaml = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    for (char name = 'b'; name <= 'k'; ++name) {
      yaml += std::string(1, name) + ": &" + name + " [";
      for (int i = 0; i < 10; ++i) yaml += std::string(i ? ", *" : "*") + prev;
      yaml += "]\n";
      prev = name;
    }
    yaml += "allowed_packages: *k\n";
    CHECK(refusal(yaml) == "YAML aliases expand beyond the allowed document size");
  }
  SUBCASE("nesting deeper than any policy needs") {
    // 500 nested lists exceed the 128-level limit, even under an unknown key that would otherwise
    // be skipped.
    std::string yaml = "extra: " + std::string(500, '[') + std::string(500, ']') + "\n";
    CHECK(refusal(yaml).starts_with("nesting deeper than 128 levels at line 1"));
  }
  SUBCASE("an alias to a node that contains it") {
    // An anchor whose own node aliases it is refused by name.
    CHECK(refusal("a: &a [*a]\n").starts_with("recursive alias `a`"));
  }
}

TEST_CASE("firewall policy: validate") {
  // Builds a policy with the given mode and allowed packages and returns its validation.
  auto with = [](PolicyMode mode, std::vector<std::string> allowed) {
    Policy p;
    p.mode = mode;
    p.allowed_packages = std::move(allowed);
    return p.validate();
  };
  // Audit-only and disabled modes need no allowed packages, and an entry such as `>=1.0` still
  // passes in strict mode.
  CHECK(with(PolicyMode::AuditOnly, {}).has_value());
  CHECK(with(PolicyMode::Disabled, {}).has_value());
  CHECK(with(PolicyMode::Strict, {">=1.0"}).has_value());
  CHECK(with(PolicyMode::Strict, {}).error().message() ==
        "Policy error in 'config': No allowed packages in strict mode");
  // Entries that are empty after trimming, Unicode spaces included, are refused in any mode.
  CHECK(with(PolicyMode::Strict, {"requests", "  "}).error().message() ==
        "Policy error in 'config': allowed_packages contains empty or invalid entries");
  CHECK(with(PolicyMode::AuditOnly, {"\t\u3000"}).error().message() ==
        "Policy error in 'config': allowed_packages contains empty or invalid entries");
  CHECK(accepted("mode: audit_only").validate().has_value());
}

TEST_CASE("firewall policy: package_name_from_spec") {
  struct Case { std::string spec; std::string name; };
  // The name is the trimmed text before a version operator, an extra bracket or a marker
  // separator, with Unicode spaces trimmed too. Interior tabs are kept, and an all-space spec
  // gives the empty text. A spec with nothing before its operator comes back unchanged.
  for (Case c : {Case{"requests>=2.0", "requests"}, Case{" pydantic[email] ", "pydantic"},
                 Case{"django ~= 4.2", "django"}, Case{"numpy!=1.0", "numpy"}, Case{"os.path", "os.path"},
                 Case{">=1.0", ">=1.0"}, Case{"   ", ""}, Case{"", ""}, Case{"a\tb", "a\tb"},
                 Case{"\u00a0flask<3\u2003", "flask"}, Case{"x==1 ; python_version", "x"}}) {
    CAPTURE(c.spec);
    CHECK(package_name_from_spec(c.spec) == c.name);
  }
}

TEST_CASE("firewall policy: the built-in production policy") {
  Policy a = Policy::production_defaults();
  Policy b = Policy::production_defaults();
  // Each call builds an equal policy, and clearing one copy's list leaves the other's 120 entries
  // untouched.
  CHECK(a == b);
  b.allowed_packages.clear();
  CHECK(a.allowed_packages.size() == 120);

  CHECK(a.version == "2.0");
  CHECK(a.mode == PolicyMode::Strict);
  CHECK(a.blocked_patterns.size() == 27);
  CHECK(a.allowed_internal_patterns == std::vector<std::string>{"app.*", "src.*", "lib.*", "tests.*"});
  CHECK(a.typo_detection.known_typos.size() == 8);
  CHECK(a.internal_prefixes == std::vector<std::string>{"app.", "src.", "lib."});
  CHECK(a.atlas == PolicyAtlasConfig{});
  CHECK(a.typo_detection.enabled);
  CHECK(a.typo_detection.max_edit_distance == 2);

  // Order matters to the reports: spot-check both ends and the seams.
  CHECK(a.allowed_packages.front() == "abc");
  CHECK(a.allowed_packages[21] == "os.path");
  CHECK(a.allowed_packages[40] == "urllib.parse");
  CHECK(a.allowed_packages[46] == "fastapi");
  CHECK(a.allowed_packages.back() == "toolz");
  // Every allowed entry is a bare name with no version or extra.
  for (const std::string& spec : a.allowed_packages) CHECK(package_name_from_spec(spec) == spec);

  CHECK(a.blocked_patterns.front() ==
        BlockedPattern{"pickle", "Arbitrary code execution via deserialization - CVE-prone", Severity::Critical,
                       {"json", "orjson", "msgpack"}, true});
  CHECK(a.blocked_patterns[12] == BlockedPattern{"subprocess.Popen", "Prefer subprocess.run for safer defaults",
                                                 Severity::Medium, {"subprocess.run"}, false});
  CHECK(a.blocked_patterns[23] == BlockedPattern{"crypt", "Weak cryptography, platform-dependent", Severity::High,
                                                 {"bcrypt", "argon2", "passlib"}, true});
  CHECK(a.blocked_patterns.back() == BlockedPattern{"assert", "Assertions disabled with -O flag, not for validation",
                                                    Severity::Low, {"Explicit if/raise for validation"}, false});
  // 15 of the 27 blocked patterns match by prefix.
  int prefix_patterns = 0;
  for (const BlockedPattern& p : a.blocked_patterns) prefix_patterns += p.is_prefix_match;
  CHECK(prefix_patterns == 15);

  CHECK(a.typo_detection.known_typos[5] == KnownTypo{"tensorflow", {"tenserflow", "tesnorflow", "tensorflwo"}});
  CHECK(a.typo_detection.known_typos[0].typos.size() == 5);
  // The built-in policy validates in strict mode.
  CHECK(a.validate().has_value());
}

TEST_CASE("firewall errors: display texts insert fields verbatim") {
  struct Case { FirewallError error; const char* text; };
  // Each display text inserts its fields unchanged, with no quoting or escaping of quotes and
  // newlines. InternalNotFound shows only the import, not its suggestions.
  const std::vector<Case> cases = {
      {FirewallError::BlockedPattern{"pickle.loads", "pickle", "Arbitrary code execution via deserialization - CVE-prone"},
       "Package 'pickle.loads' blocked by pattern 'pickle': Arbitrary code execution via deserialization - CVE-prone"},
      {FirewallError::Typosquat{"reqeusts", "requests", 2},
       "Possible typosquatting: 'reqeusts' looks like 'requests' (distance: 2)"},
      {FirewallError::InternalNotFound{"app.x", {"app.y"}}, "Internal import 'app.x' not found in codebase"},
      {FirewallError::PolicyError{"config", "No allowed packages in strict mode"},
       "Policy error in 'config': No allowed packages in strict mode"},
      {FirewallError::AnalysisError{"a.py", "bad"}, "Analysis error in 'a.py': bad"},
      {FirewallError::RulesNotFound{"/r"}, "Rules file not found: /r"},
      {FirewallError::InvalidRule{"n", "why"}, "Invalid rule 'n': why"},
      {FirewallError::YamlParse{""}, "YAML parse error: "},
      {FirewallError::Io{"it's\n\"x\""}, "Firewall I/O error: it's\n\"x\""},
  };
  for (const Case& c : cases) CHECK(c.error.message() == c.text);
  // debug_text prints the variant name with its fields, quoting strings.
  CHECK(FirewallError(FirewallError::Typosquat{"a", "b", 1}).debug_text() ==
        "Typosquat { package: \"a\", intended: \"b\", distance: 1 }");
  CHECK(FirewallError(FirewallError::YamlParse{"x"}).debug_text() == "YamlParse(\"x\")");
}
