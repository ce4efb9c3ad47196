/*
 * Tests the hybrid span search, which merges stored artifacts, call-graph caller bonuses and
 * literal text matches into one scored, ranked list of file spans. Each case writes real files
 * into a temporary project and opens an Atlas. Most cases fill its index by hand with scanning off
 * and call search_spans through run, so every score can be stated exactly. rows flattens hits into
 * tuples so a whole ranked list compares in one check, while single scores and snippets are
 * checked one by one. The worked scores show the parts: artifact weight 1/rank, name and
 * qualified-name bonuses, a path bonus for text queries, caller bonuses for symbol queries, and
 * grep weights that fall with rank.
 */
#include <doctest/doctest.h>

#include <string>
#include <tuple>
#include <vector>

#include "atlas/hybrid_search.hpp"
#include "queries_fixture.hpp"

using namespace kolma::atlas;
using queries_test::artifact;
using queries_test::TempDir;
namespace fs = std::filesystem;

namespace {

// (file, first line, last line, kind or "-", evidence)
using Row = std::tuple<std::string, uint32_t, uint32_t, std::string, std::string>;

// Turns each hit into a Row so a whole ranked list can be compared with one equality check. A hit
// with no kind, such as a grep hit, shows as "-", and the evidence type appears in its text form.
std::vector<Row> rows(const std::vector<SpanHit>& hits) {
  std::vector<Row> out;
  for (const SpanHit& h : hits) {
    out.emplace_back(h.file_path.string(), h.line_start, h.line_end, h.kind.value_or("-"),
                     evidence_type_text(h.evidence_type));
  }
  return out;
}

// Wraps search_spans so that a failed search stops the test case and reports the error's message.
// On success it moves the hits out of the result.
std::vector<SpanHit> run(Atlas& atlas, std::string_view query, std::size_t limit) {
  auto hits = search_spans(atlas, query, limit);
  REQUIRE_MESSAGE(hits.has_value(), (hits ? std::string() : hits.error().message()));
  return std::move(*hits);
}

// Source for app/users.py. The trailing numbers are line numbers, and they match the spans given
// to the hand-written artifacts and call edges below.
constexpr const char* kUsers =
    "import os\n"                 // 1
    "\n"                          // 2
    "def get_user(uid):\n"        // 3
    "    return lookup(uid)\n"    // 4
    "\n"                          // 5
    "\n"                          // 6
    "def list_users():\n"         // 7
    "    return [get_user(1)]\n"  // 8
    "\n"                          // 9
    "def audit():\n"              // 10
    "    return get_user(2)\n"    // 11
    "\n"                          // 12
    "MAX_USERS = 10\n";           // 13

// An index written by hand (the gate is off), so every score is known.
void store_users(const Atlas& atlas) {
  // Four artifacts in one file. Their line ranges point into kUsers, so snippets can be read from
  // disk.
  queries_test::store(atlas, {
                                 artifact("get_user", "app.users", ArtifactKind::Function, "app/users.py", 3, 4),
                                 artifact("list_users", "app.users", ArtifactKind::Function, "app/users.py", 7, 8),
                                 artifact("audit", "app.users", ArtifactKind::Function, "app/users.py", 10, 11),
                                 artifact("MAX_USERS", "app.users", ArtifactKind::Constant, "app/users.py", 13, 13),
                             });
  // get_user has two direct callers, list_users and audit. app.main.run calls list_users and so
  // reaches get_user in two calls, which makes three distinct reaching callers. app.main.run has
  // no stored artifact, and its file is never written.
  std::vector<CallEdge> edges = {
      {"app.users.list_users", "app.users.get_user", "app/users.py", 8, CallType::Direct},
      {"app.users.audit", "app.users.get_user", "app/users.py", 11, CallType::Direct},
      {"app.main.run", "app.users.list_users", "app/main.py", 3, CallType::Direct},
  };
  REQUIRE(atlas.repository().insert_call_edges(edges).has_value());
}

}  // namespace

TEST_CASE("queries query_mode") {
  // Expected modes: identifier-like text, including dots and parentheses, is a Symbol. A slash,
  // space, hyphen or non-ASCII byte makes it Text. A plain run of letters turns to Text past 40
  // characters unless it holds an underscore.
  const std::pair<const char*, QueryMode> cases[] = {
      {"get_user", QueryMode::Symbol},
      {"Foo.bar", QueryMode::Symbol},
      {"call()", QueryMode::Symbol},
      {"HTTPException", QueryMode::Symbol},
      {"routes/users", QueryMode::Text},
      {"two words", QueryMode::Text},
      {"a-b", QueryMode::Text},
      {"caf\xc3\xa9", QueryMode::Text},
      {"a.b c", QueryMode::Text},  // a space wins over a dot
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmn", QueryMode::Symbol},   // 40 letters
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmno", QueryMode::Text},    // 41 letters
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmn_o", QueryMode::Symbol},  // "_" before the length
  };
  for (const auto& [query, mode] : cases) {
    CAPTURE(query);
    CHECK(query_mode(query) == mode);
  }
}

TEST_CASE("queries search_spans: symbol query fuses artifacts, callers and text matches") {
  TempDir project;
  project.without_auto_scan();
  project.write("app/users.py", kUsers);
  Atlas atlas = project.open();
  store_users(atlas);

  const auto hits = run(atlas, "get_user", 10);
  CHECK(rows(hits) == std::vector<Row>{
                          {"app/users.py", 3, 4, "function", "artifact"},
                          {"app/users.py", 3, 3, "-", "grep"},  // inside the artifact, but its own lines
                          {"app/users.py", 8, 8, "-", "grep"},
                          {"app/users.py", 11, 11, "-", "grep"},
                      });
  REQUIRE(hits.size() == 4);
  // rank 1 + name 3 + qualified name 1 + two direct callers 0.2 + three reaching callers 0.15
  CHECK(hits[0].score == doctest::Approx(5.35));
  // The three grep hits score 0.25, 0.5/3 and 0.125, which is 0.5/(k+1) for grep ranks k = 1, 2
  // and 3.
  CHECK(hits[1].score == doctest::Approx(0.25));
  CHECK(hits[2].score == doctest::Approx(0.5 / 3));
  CHECK(hits[3].score == doctest::Approx(0.125));
  CHECK(hits[0].snippet == std::optional<std::string>("import os\n\ndef get_user(uid):\n    return lookup(uid)\n\n\n"));
  CHECK(hits[3].snippet == std::optional<std::string>("\ndef audit():\n    return get_user(2)\n\nMAX_USERS = 10\n"));

  // With a limit of 3 the last grep hit is cut, and every hit that remains still carries its
  // snippet.
  const auto three = run(atlas, "get_user", 3);
  REQUIRE(three.size() == 3);
  for (const SpanHit& h : three) CHECK(h.snippet.has_value());
}

TEST_CASE("queries search_spans: a text query gives no caller bonus") {
  TempDir project;
  project.without_auto_scan();
  project.write("app/users.py", kUsers);
  Atlas atlas = project.open();
  store_users(atlas);

  // Every artifact matches only through its file path; the store ranks them by name.
  const auto hits = run(atlas, "app/users", 10);
  // The order fits byte-wise name order, which puts the upper-case MAX_USERS first. No grep hit
  // appears, since "app/users" never occurs in the file's text.
  REQUIRE(rows(hits) == std::vector<Row>{
                            {"app/users.py", 13, 13, "constant", "artifact"},
                            {"app/users.py", 10, 11, "function", "artifact"},
                            {"app/users.py", 3, 4, "function", "artifact"},
                            {"app/users.py", 7, 8, "function", "artifact"},
                        });
  // Each score is 1/rank plus a 0.5 path bonus: 1, 1/2, 1/3 and 1/4 for ranks one to four.
  CHECK(hits[0].score == doctest::Approx(1.0 + 0.5));
  CHECK(hits[1].score == doctest::Approx(0.5 + 0.5));
  CHECK(hits[2].score == doctest::Approx(1.0 / 3 + 0.5));  // get_user: many callers, no bonus
  CHECK(hits[3].score == doctest::Approx(0.25 + 0.5));
  // Lines 10-11 are read with two lines of context each side: 8 to 13.
  CHECK(hits[1].snippet ==
        std::optional<std::string>("    return [get_user(1)]\n\ndef audit():\n    return get_user(2)\n\nMAX_USERS = 10\n"));
}

TEST_CASE("queries search_spans: a text match on a one-line artifact joins it") {
  TempDir project;
  project.without_auto_scan();
  project.write("app/users.py", kUsers);
  Atlas atlas = project.open();
  store_users(atlas);

  const auto hits = run(atlas, "max_users", 10);  // lower case: the text match is case-sensitive, so none
  REQUIRE(hits.size() == 1);
  // Rank 1, name 3 and qualified name 1: the store's match ignores case, so the artifact still
  // scores in full.
  CHECK(hits[0].score == doctest::Approx(1.0 + 3.0 + 1.0));

  const auto joined = run(atlas, "MAX_USERS", 10);
  CHECK(rows(joined) == std::vector<Row>{{"app/users.py", 13, 13, "constant", "artifact"}});
  REQUIRE(joined.size() == 1);
  CHECK(joined[0].score == doctest::Approx(1.0 + 3.0 + 1.0 + 0.25));
}

TEST_CASE("queries search_spans: denied artifacts keep their rank, grep ranks by position and path") {
  TempDir project;
  project.without_auto_scan();
  project.write("secrets/vault.py", "def fetch():\n    pass\n");
  project.write("app/x.py", "def fetch_all():\n    pass\n");
  project.write("app/fetch/util.py", "\n\nfetch = 1\n");
  Atlas atlas = project.open();
  queries_test::store(atlas, {
                                 artifact("fetch", "secrets.vault", ArtifactKind::Function, "secrets/vault.py", 1, 2),
                                 artifact("fetch_all", "app.x", ArtifactKind::Function, "app/x.py", 1, 2),
                             });

  const auto hits = run(atlas, "fetch", 10);
  std::vector<Row> got = rows(hits);
  REQUIRE(got.size() == 3);
  CHECK(got[0] == Row{"app/x.py", 1, 2, "function", "artifact"});
  CHECK(hits[0].score == doctest::Approx(0.5 + 1.5 + 1.0));  // second place although the first is denied
  CHECK(hits[0].snippet == std::optional<std::string>("def fetch_all():\n    pass\n"));
  // Text hits: the one in a path holding the query gains 0.25 over its rank weight.
  for (std::size_t k = 1; k < 3; ++k) {
    if (hits[k].file_path == fs::path("app/fetch/util.py")) {
      CHECK(hits[k].line_start == 3);
      CHECK(hits[k].snippet == std::optional<std::string>("\n\nfetch = 1\n"));
    } else {
      CHECK(hits[k].file_path == fs::path("app/x.py"));
      CHECK(hits[k].line_start == 1);
    }
  }
  // The loop accepts the two grep hits in either order. Beyond that, it is only checked that
  // scores do not rise down the list.
  CHECK(hits[1].score >= hits[2].score);
}

TEST_CASE("queries search_spans: a hit whose source is gone, unreadable or outside the project is left out") {
  // outside.py lies beside the project and is reached only through "..". Its text also contains
  // the query.
  TempDir outside("queries-outside");
  outside.write("outside.py", "ghost_secret = 'do not read'\n");
  TempDir project;
  project.without_auto_scan();
  project.write("app/town.py", "def ghost_town():\n    pass\n");
  project.write("app/mixed.py", "ghost_b = 1\nbad = '\xff'\n");  // the snippet would take in line 2
  Atlas atlas = project.open();
  // ghost names a file that was never written, and ghostly points outside the project. Both must
  // be dropped even though ghost, an exact name match, ranks first.
  queries_test::store(atlas, {
                                 artifact("ghost", "app.ghost", ArtifactKind::Function, "app/ghost.py", 1, 2),
                                 artifact("ghostly", "planted", ArtifactKind::Function,
                                          "../" + outside.root().filename().string() + "/outside.py", 1, 1),
                                 artifact("ghost_town", "app.town", ArtifactKind::Function, "app/town.py", 1, 2),
                             });

  // Dropped hits do not use up the limit: the next usable hit, the ghost_town artifact, fills the
  // single slot.
  const auto one = run(atlas, "ghost", 1);
  CHECK(rows(one) == std::vector<Row>{{"app/town.py", 1, 2, "function", "artifact"}});

  for (const SpanHit& h : run(atlas, "ghost", 10)) {
    CHECK(h.file_path.string().rfind("app/town.py", 0) == 0);
    REQUIRE(h.snippet.has_value());
    CHECK(h.snippet->find("do not read") == std::string::npos);
  }
}

TEST_CASE("queries search_spans: blank queries and a zero limit skip the gate") {
  queries_test::Gil gil;
  TempDir project;
  // Auto scan is left on here, so the gate would scan the project on the first real query.
  project.write("app.py", "def f():\n    return 1\n");
  Atlas atlas = project.open();
  // An empty query, a query of only whitespace, and a zero limit each return nothing.
  for (const auto& [query, limit] : {std::pair<const char*, std::size_t>{"", 10}, {" \t\n", 10}, {"f", 0}}) {
    CAPTURE(query);
    CHECK(run(atlas, query, limit).empty());
  }
  // None of those three calls ran a scan.
  CHECK(queries_test::scan_runs(atlas) == 0);

  // A real query passes the gate, which scans the empty index first.
  const auto hits = run(atlas, "f", 10);
  CHECK(queries_test::scan_runs(atlas) == 1);
  REQUIRE_FALSE(hits.empty());
  CHECK(hits[0].kind == std::optional<std::string>("function"));
}

TEST_CASE("queries search_spans: the caller bonus counts distinct callers within five calls, capped") {
  // Each case builds a fresh project holding only target and adds its own call edges. The expected
  // bonus is 0.1 per distinct direct caller, capped at 10 callers, plus 0.05 per distinct caller
  // that reaches target within five calls, capped at 20. target itself never counts as a reaching
  // caller.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> calls;  // caller -> callee, unqualified
    double bonus;
  };
  std::vector<std::pair<std::string, std::string>> chain;  // c1 -> target, c2 -> c1, ... c7 -> c6
  // c1 calls target directly, and c2 through c7 reach it in two to seven calls. Only c1 to c5 fall
  // within five calls.
  for (int k = 1; k <= 7; ++k) chain.emplace_back("c" + std::to_string(k), k == 1 ? "target" : "c" + std::to_string(k - 1));
  std::vector<std::pair<std::string, std::string>> crowd;  // 25 callers
  for (int k = 0; k < 25; ++k) crowd.emplace_back("f" + std::to_string(k), "target");
  const Case cases[] = {
      {"no callers", {}, 0.0},
      {"only itself", {{"target", "target"}}, 0.1},
      {"a cycle", {{"target", "a"}, {"a", "target"}}, 0.05 + 0.1},
      {"two sites of one caller", {{"a", "target"}, {"a", "target"}}, 0.05 + 0.1},
      {"a chain deeper than five", chain, 0.05 * 5 + 0.1},
      {"more callers than the caps", crowd, 0.05 * 20 + 0.1 * 10},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    TempDir project;
    project.without_auto_scan();
    project.write("app/t.py", "def target():\n    pass\n");
    Atlas atlas = project.open();
    queries_test::store(atlas, {artifact("target", "app.t", ArtifactKind::Function, "app/t.py", 1, 2)});
    std::vector<CallEdge> edges;
    // Each edge gets its own call line, so two edges of one pair differ only by line and still
    // count as one caller.
    uint32_t line = 1;
    for (const auto& [from, to] : c.calls) {
      edges.push_back({"app.t." + from, "app.t." + to, "app/t.py", line++, CallType::Direct});
    }
    REQUIRE(atlas.repository().insert_call_edges(edges).has_value());
    const auto hits = run(atlas, "target", 10);
    REQUIRE_FALSE(hits.empty());
    CHECK(hits[0].evidence_type == EvidenceType::Artifact);
    // Rank 1, name 3 and qualified name 1 are the same in every case, so any difference comes from
    // the caller bonus.
    CHECK(hits[0].score == doctest::Approx(1.0 + 3.0 + 1.0 + c.bonus));
  }
}
