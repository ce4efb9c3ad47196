/*
 * Tests search, the ranked artifact lookup by name, and search_by_feature, the exact lookup by
 * feature or kind. The first case lets the gate scan a real file, then checks the ranking and when
 * the gate scans again. The other cases store artifacts by hand with scanning off. They check
 * denied-path filtering, case rules, result order and how a database failure is reported.
 */
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "atlas/search.hpp"
#include "queries_fixture.hpp"

using namespace kolma::atlas;
using queries_test::artifact;
using queries_test::Gil;
using queries_test::TempDir;

namespace {

// Reduces results to qualified names so ordered lists compare directly.
std::vector<std::string> names(const std::vector<Artifact>& found) {
  std::vector<std::string> out;
  for (const Artifact& a : found) out.push_back(a.qualified_name);
  return out;
}

}  // namespace

TEST_CASE("queries search: zero-config scan, then ranked matches") {
  Gil gil;
  TempDir project;
  project.write("svc.py", "def get_user():\n    pass\n\ndef username():\n    pass\n\ndef user():\n    pass\n");
  Atlas atlas = project.open();

  auto found = search(atlas, "user", 100);
  REQUIRE_MESSAGE(found.has_value(), (found ? std::string() : found.error().message()));
  CHECK(queries_test::scan_runs(atlas) == 1);
  // The exact name comes first, then the name that starts with the query, then the one that only
  // contains it.
  CHECK(names(*found) == std::vector<std::string>{"svc.user", "svc.username", "svc.get_user"});

  // A limit of 0 still passes the gate.
  project.set_mtime("svc.py", queries_test::now_secs() + 100);
  // Moving the file's mtime forward makes it look changed, so the gate scans again even though
  // nothing is returned.
  auto none = search(atlas, "user", 0);
  REQUIRE(none.has_value());
  CHECK(none->empty());
  CHECK(queries_test::scan_runs(atlas) == 2);
}

TEST_CASE("queries search: artifacts of denied files are dropped after the limit") {
  TempDir project;
  project.without_auto_scan();
  Atlas atlas = project.open();
  // secrets/, certs/ and the .env file are denied, so only app/auth.py survives filtering.
  queries_test::store(atlas, {
                                 artifact("token", "secrets.vault", ArtifactKind::Function, "secrets/vault.py", 1, 2),
                                 artifact("token_a", "certs.x", ArtifactKind::Function, "certs/x.py", 1, 2),
                                 artifact("token_b", "app.auth", ArtifactKind::Function, "app/auth.py", 1, 2),
                                 artifact("token_c", "app.env", ArtifactKind::Function, "app/.env.py", 1, 2),
                             });

  struct Case {
    const char* query;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  // An empty query matches all four artifacts, and only token_b survives filtering.
  const Case cases[] = {
      {"token", 10, {"app.auth.token_b"}},
      {"token", 2, {}},  // the two best matches are denied; nothing fills the gap
      {"", 10, {"app.auth.token_b"}},
      {"TOKEN_B", 10, {"app.auth.token_b"}},  // the store's match ignores ASCII case
      {"token_", 10, {"app.auth.token_b"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.query);
    CAPTURE(c.limit);
    auto found = search(atlas, c.query, c.limit);
    REQUIRE(found.has_value());
    CHECK(names(*found) == c.expected);
  }
}

TEST_CASE("queries search_by_feature: feature or kind, exact, in file order") {
  TempDir project;
  project.without_auto_scan("[security]\ndenied_directories = [\"internal\"]\n");
  Atlas atlas = project.open();
  auto pay = artifact("pay", "b.billing", ArtifactKind::Function, "b/billing.py", 20, 30);
  pay.feature = "billing";
  auto refund = artifact("refund", "b.billing", ArtifactKind::Function, "b/billing.py", 5, 9);
  refund.feature = "billing";
  auto route = artifact("create", "a.api", ArtifactKind::Endpoint, "a/api.py", 3, 4);
  auto hidden = artifact("audit", "internal.log", ArtifactKind::Function, "internal/log.py", 1, 2);
  hidden.feature = "billing";
  auto plain = artifact("helper", "c.util", ArtifactKind::Function, "c/util.py", 1, 2);
  queries_test::store(atlas, {pay, refund, route, hidden, plain});

  struct Case {
    const char* feature;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"billing", {"b.billing.refund", "b.billing.pay"}},
      {"endpoint", {"a.api.create"}},
      {"Billing", {}},
      {"bill", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.feature);
    auto found = search_by_feature(atlas, c.feature);
    REQUIRE(found.has_value());
    CHECK(names(*found) == c.expected);
  }

  // Dropping the table makes the statement fail to prepare. That surfaces as a Database error
  // naming that operation.
  queries_test::exec(atlas, "DROP TABLE artifacts");
  auto broken = search_by_feature(atlas, "billing");
  REQUIRE_FALSE(broken.has_value());
  REQUIRE(broken.error().is<AtlasError::Database>());
  CHECK(broken.error().get_if<AtlasError::Database>()->operation == "prepare");
}
