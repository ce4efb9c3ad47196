// The import validator's decision table.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "firewall/error.hpp"
#include "firewall/policy.hpp"
#include "firewall/validator.hpp"

using namespace kolma::firewall;

namespace {

// "allowed", "blocked by <pattern>", "typosquat of <intended> at <d>", "unknown".
std::string verdict(const ImportValidator& v, std::string_view path) {
  // The result is tested for the Blocked alternative first, then Typosquat; any other alternative
  // falls through to status(), so "allowed" and "unknown" come from the result's own status text
  // rather than from this helper.
  ValidationResult r = v.validate(path);
  if (auto* b = std::get_if<ValidationResult::Blocked>(&r.value)) {
    // A Blocked result must carry the BlockedPattern error kind; REQUIRE ends the test case on any
    // other kind, and the CHECK below confirms the error names the whole dotted path, not just its
    // top-level package.
    auto* e = b->error.get_if<FirewallError::BlockedPattern>();
    REQUIRE(e != nullptr);
    CHECK(e->package == path);
    return "blocked by " + e->pattern;
  }
  if (auto* t = std::get_if<ValidationResult::Typosquat>(&r.value)) {
    // The distance is printed as a plain number, so a reported distance of zero reads "at 0".
    return "typosquat of " + t->intended + " at " + std::to_string(t->distance);
  }
  return std::string(r.status());
}

// Severity is fixed at Medium and the field between severity and the prefix flag is left
// value-initialised, so the tests below vary only the text, the prefix flag and the reason.
BlockedPattern pattern(std::string text, bool prefix, std::string reason = "r") {
  return BlockedPattern{std::move(text), std::move(reason), Severity::Medium, {}, prefix};
}

}  // namespace

TEST_CASE("firewall validator: decisions under the production policy") {
  ImportValidator v(Policy::production_defaults());
  struct Case { std::string path; std::string verdict; };
  const std::vector<Case> cases = {
      // blocked patterns come before the standard library
      {"pickle", "blocked by pickle"},
      {"pickle.loads", "blocked by pickle"},
      {"os.system", "blocked by os.system"},
      {"os.spawnv", "blocked by os.spawn"},
      {"os.execve", "blocked by os.exec"},
      {"eval", "blocked by eval"},
      {"xml.etree.ElementTree", "blocked by xml.etree"},
      {"crypt", "blocked by crypt"},
      // a prefix pattern stays inside its own top-level package
      {"cryptography", "allowed"},
      {"cryptography.fernet", "allowed"},
      {"pickleshare", "unknown"},
      {"evaluate", "unknown"},
      // the standard library by top-level name
      {"os", "allowed"},
      {"os.path", "allowed"},
      {"collections.abc", "allowed"},
      {"xml", "allowed"},
      // allowed packages by top-level name, case-sensitive
      {"requests.adapters", "allowed"},
      {"Flask", "typosquat of flask at 1"},
      // typos
      {"reqeusts", "typosquat of requests at 0"},
      {"reqeusts.api", "typosquat of requests at 0"},
      {"requets", "typosquat of requests at 1"},
      {"app", "typosquat of abc at 2"},
      // a name is never a typosquat of itself
      {"tensorflow", "unknown"},
      // internal prefixes, and relative imports, belong to the project
      {"app.models", "unknown"},
      {"src.requets", "unknown"},
      {"", "unknown"},
      {".", "unknown"},
      {".models", "unknown"},
      {"zzzzzzzzzz", "unknown"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.path);
    CHECK(verdict(v, c.path) == c.verdict);
  }
  // The message joins the full path, the matching pattern text and that pattern's reason in the
  // form "Package '<path>' blocked by pattern '<pattern>': <reason>".
  auto blocked = v.validate("os.system");
  CHECK(std::get<ValidationResult::Blocked>(blocked.value).error.message() ==
        "Package 'os.system' blocked by pattern 'os.system': Shell injection vulnerability, command execution");
  CHECK(v.validate("os").allowed());
  CHECK(v.validate("os").status() == "allowed");
}

// The mode is Disabled and typo detection is off, so only the patterns decide a block; a path no
// pattern matches falls through to the standard-library check, which is why "xmlrpc" and "os.exe"
// read "allowed".
TEST_CASE("firewall validator: pattern precedence") {
  Policy p;
  p.mode = PolicyMode::Disabled;
  p.typo_detection.enabled = false;
  p.blocked_patterns = {pattern("os.exec", true),  pattern("os.execv", false), pattern("xml", true),
                        pattern("xml.etree", true), pattern("dup", false, "first"), pattern("dup", true, "second")};
  ImportValidator v(p);
  struct Case { std::string path; std::string verdict; };
  // The cases show the longest matching pattern winning: the exact "os.execv" beats the prefix
  // "os.exec", and "xml.etree" beats "xml". A prefix must also keep the same top-level name, so
  // "xml" does not block "xmlrpc", and "os.exe" is shorter than "os.exec" and is not blocked.
  for (Case c : {Case{"os.execv", "blocked by os.execv"}, Case{"os.execve", "blocked by os.exec"},
                 Case{"os.exec", "blocked by os.exec"}, Case{"xml.etree.ElementTree", "blocked by xml.etree"},
                 Case{"xml.dom", "blocked by xml"}, Case{"xmlrpc", "allowed"}, Case{"dup.x", "blocked by dup"},
                 Case{"os.exe", "allowed"}}) {
    CAPTURE(c.path);
    CHECK(verdict(v, c.path) == c.verdict);
  }
  // The later record with the same text wins, reason and prefix flag alike.
  auto r = v.validate("dup.child");
  // The reason "second" shows that the later "dup" record replaced the earlier one, which is also
  // why the exact-only first record does not stop "dup.child" from matching as a prefix.
  CHECK(std::get<ValidationResult::Blocked>(r.value).error.message() ==
        "Package 'dup.child' blocked by pattern 'dup': second");
}

TEST_CASE("firewall validator: empty patterns, prefixes and typo settings") {
  SUBCASE("an empty exact pattern blocks only the empty path") {
    Policy p;
    p.blocked_patterns = {pattern("", false)};
    ImportValidator v(p);
    // The empty pattern text yields the verdict "blocked by " with nothing after the space.
    CHECK(verdict(v, "") == "blocked by ");
    CHECK(verdict(v, "x") == "unknown");
  }
  SUBCASE("an empty prefix pattern shares its empty top-level name only with relative paths") {
    Policy p;
    p.blocked_patterns = {pattern("", true), pattern("os.sys", false)};
    ImportValidator v(p);
    CHECK(verdict(v, "") == "blocked by ");
    // ".models" splits to an empty top-level name, the same as the empty prefix pattern's, so it
    // is blocked; "requests" has a non-empty top-level name and is not.
    CHECK(verdict(v, ".models") == "blocked by ");
    CHECK(verdict(v, "os.sys") == "blocked by os.sys");
    // A default Policy lists no allowed packages, so an unblocked third-party name is "unknown".
    CHECK(verdict(v, "requests") == "unknown");
  }
  SUBCASE("an empty internal prefix claims every undecided path") {
    Policy p;
    p.allowed_packages = {"requests"};
    p.internal_prefixes = {""};
    ImportValidator v(p);
    // "reqests" is one edit from "requests", but the empty internal prefix claims it as project
    // code before the typo check runs, so no typosquat is reported.
    CHECK(verdict(v, "reqests") == "unknown");
  }
  SUBCASE("typo detection off, or nothing to compare with") {
    Policy off;
    off.allowed_packages = {"flask"};
    off.typo_detection.enabled = false;
    CHECK(verdict(ImportValidator(off), "flaks") == "unknown");
    // A default Policy has no allowed packages, so the typo detector has no words to compare
    // against even with detection left at its default.
    CHECK(verdict(ImportValidator(Policy{}), "flaks") == "unknown");
  }
  SUBCASE("allowed specs are reduced to names; dotted entries match no top-level name") {
    Policy p;
    p.allowed_packages = {"requests>=2.0", "zope.interface"};
    ImportValidator v(p);
    CHECK(verdict(v, "requests.api") == "allowed");
    // The version suffix is cut off ">=2.0", so "requests" matches; "zope.interface" stays dotted
    // and is never equal to the top-level name "zope".
    CHECK(verdict(v, "zope.interface") == "unknown");
  }
  SUBCASE("the mode changes no decision") {
    for (PolicyMode mode : {PolicyMode::Strict, PolicyMode::AuditOnly, PolicyMode::Disabled}) {
      Policy p = Policy::production_defaults();
      p.mode = mode;
      ImportValidator v(p);
      CHECK(verdict(v, "pickle") == "blocked by pickle");
      CHECK(verdict(v, "reqeusts") == "typosquat of requests at 0");
    }
  }
  SUBCASE("a very long name is judged like any other") {
    ImportValidator v(Policy::production_defaults());
    // Neither a huge top-level name nor a long tail after a known typo changes the outcome; the
    // typo check looks at the top-level name "requets" alone, so the second path still reports
    // distance 1.
    CHECK(verdict(v, std::string(1 << 20, 'q')) == "unknown");
    CHECK(verdict(v, "requets." + std::string(1 << 20, 'q')) == "typosquat of requests at 1");
  }
}
