/*
 * Checks the verdicts of is_file_allowed against one fixed root, one table per configuration. Each
 * test case builds a SecurityConfig, changes some of its lists or flags, and passes it with
 * path/verdict pairs to check_table. Paths may be relative to the root or absolute. The cases
 * cover the default lists, strict mode, a pattern that fails to compile, lists that are emptied
 * while a fixed floor of denials stays, the text that names dropped defaults, and agreement
 * between relative and absolute spellings.
 */
#include <doctest/doctest.h>

#include <functional>

#include "atlas/security_filter.hpp"

using kolma::atlas::is_file_allowed;
using kolma::core::SecurityConfig;
namespace fs = std::filesystem;

namespace {

// The root itself holds a `private` component, so the default table can show that components of
// the root are never tested against the denied directories.
const fs::path kRoot = "/home/u/private/app";

// One expected verdict; `path` is either relative to kRoot or absolute.
struct Case {
  const char* path;
  bool allowed;
};

// CHECK rather than REQUIRE lets every row run even after one fails, and CAPTURE names the failing
// path in the report.
void check_table(const SecurityConfig& security, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    CAPTURE(c.path);
    CHECK(is_file_allowed(security, kRoot, c.path) == c.allowed);
  }
}

}  // namespace

TEST_CASE("security filter: default configuration") {
  check_table(SecurityConfig{},
              {
                  {"pkg/mod.py", true},
                  {"/home/u/private/app/pkg/mod.py", true},  // the root's own `private` does not count
                  {"README.md", true},
                  // Denied directories, the file name included; exact and case-sensitive.
                  {"a/secrets/b.py", false},
                  {"a/secrets", false},
                  {"a/my_secrets/b.py", true},
                  {"a/Secrets/b.py", true},
                  {"home/.ssh/config.py", false},
                  // Outside the root every component counts.
                  {"/etc/private/x.py", false},
                  {"/etc/x.py", true},
                  // `..` is not resolved; only normal components are tested.
                  {"pkg/../../outside.py", true},
                  {"pkg/../secrets/x.py", false},
                  // Denied extensions.
                  {"key.pem", false},
                  {"key.PEM", true},
                  {".pem", true},
                  {"store.keystore", false},
                  // Denied file patterns, on the relative path and the name.
                  {".env", false},
                  {".env.local", false},
                  {"config/.env", false},
                  {"id_rsa_backup.py", false},
                  {"pkg/password_reset/views.py", false},  // `*` crosses `/`
                  {"aws_credentials.json", false},
                  {"app.secret", false},
                  {"envfile.py", true},
              });
}

// With the default allowed_extensions, `.py` and `.md` pass while `.cfg` and a name with no
// extension are refused; once the allow list is emptied, those same two names pass, so an empty
// list sets no extension limit even in strict mode.
TEST_CASE("security filter: strict mode") {
  SecurityConfig strict;
  strict.strict_mode = true;
  check_table(strict, {{"a.py", true}, {"README.md", true}, {"Makefile", false}, {"x.cfg", false}});
  strict.allowed_extensions.clear();
  check_table(strict, {{"Makefile", true}, {"x.cfg", true}});
}

// The valid `*.tmp` listed first does not help: `a.py` and a path outside the root, which `*.tmp`
// would never deny, are refused as well.
TEST_CASE("security filter: a denied pattern that does not compile denies every path it is reached for") {
  SecurityConfig broken;
  broken.denied_file_patterns = {"*.tmp", "[bad"};
  check_table(broken, {{"a.py", false}, {"x.tmp", false}, {"/elsewhere/y.md", false}});
}

// Every list that can be emptied is cleared here, so each floor row shows a denial that comes from
// outside the configuration: by name (.env, id_rsa), by extension (.pem, .key, .p12) and by
// directory (.ssh).
TEST_CASE("security filter: a configuration can drop the replaceable defaults but not the floor") {
  SecurityConfig open;
  open.denied_directories.clear();
  open.denied_extensions.clear();
  open.denied_file_patterns = {"*.local"};
  check_table(open, {
                        // Replaceable: real packages use these names for source.
                        {"secrets/backends.py", true},
                        {"private/api.py", true},
                        {"certs/loader.py", true},
                        {"auth/password_validation.py", true},
                        {"credentials.py", true},
                        // The floor stays, whatever the configuration says.
                        {".env", false},
                        {"config/.env.production", false},
                        {"app.secret", false},
                        {"deploy.secrets", false},
                        {"keys/id_rsa", false},
                        {"id_ed25519.pub", false},
                        {"home/.ssh/known_hosts", false},
                        {"server.pem", false},
                        {"tls.key", false},
                        {"ca.crt", false},
                        {"cert.p12", false},
                        {"cert.pfx", false},
                        {"trust.jks", false},
                        {"app.keystore", false},
                        // Compared as written: other cases are other names.
                        {".ENV", true},
                        {"key.PEM", true},
                        {"Secrets/x.py", true},
                        // What the configuration adds still counts.
                        {"notes.local", false},
                    });
}

// A default configuration drops nothing and yields an empty text. Here `private` and
// `*credentials*` are kept, so only the other defaults are named, grouped by list and separated by
// "; ". Emptying denied_extensions adds nothing to the text, so no default extension is expected
// to be replaceable.
TEST_CASE("security filter: the replaceable defaults a configuration drops are named, the floor never") {
  CHECK(kolma::atlas::dropped_security_defaults(SecurityConfig{}).empty());
  SecurityConfig config;
  config.denied_directories = {".ssh", "private"};
  config.denied_extensions.clear();
  config.denied_file_patterns = {"*.local", "*credentials*"};
  CHECK(kolma::atlas::dropped_security_defaults(config) ==
        "denied_directories: secrets, certs, certificates; denied_file_patterns: *password*");
}

TEST_CASE("security filter: relative and absolute forms agree") {
  for (const char* rel : {"pkg/mod.py", "secrets/key.pem", ".env"}) {
    CAPTURE(rel);
    // `kRoot / rel` builds the absolute spelling of the same file; the three names cover an
    // allowed path, a denied directory with a denied extension, and a denied name pattern.
    CHECK(is_file_allowed(SecurityConfig{}, kRoot, rel) == is_file_allowed(SecurityConfig{}, kRoot, kRoot / rel));
  }
  // Names that are not UTF-8: the extension is still read from the bytes.
  CHECK_FALSE(is_file_allowed(SecurityConfig{}, kRoot, "x\xff.pem"));
  // The `.py` twin shows that the invalid byte by itself causes no denial.
  CHECK(is_file_allowed(SecurityConfig{}, kRoot, "x\xff.py"));
}
