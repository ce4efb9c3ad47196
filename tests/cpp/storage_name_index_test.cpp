// The in-memory name search must return exactly what the SQL search returns:
// its LIKE test is checked against SQLite's own over generated patterns and
// texts, the whole search against the SQL query, and the copy must follow
// every write, ours or another connection's.
// Python.h first, as it asks to be.
#include "queries_fixture.hpp"
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "atlas/name_search.hpp"
#include "atlas/storage/like_pattern.hpp"
#include "storage_fixture.hpp"

using namespace storage_test;
using kolma::atlas::Artifact;
using kolma::atlas::AtlasError;
using kolma::atlas::NameSearch;
using kolma::atlas::Result;
using kolma::atlas::storage::like_matches;

namespace {

using namespace std::string_literals;

// Every sequence of up to `max_len` atoms.
std::vector<std::string> sequences(const std::vector<std::string>& atoms, std::size_t max_len) {
  std::vector<std::string> out{""};
  std::size_t from = 0;
  for (std::size_t len = 1; len <= max_len; ++len) {
    const std::size_t to = out.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const std::string& atom : atoms) out.push_back(out[i] + atom);
    }
    from = to;
  }
  return out;
}

std::string shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

Artifact make(std::string symbol, std::string qualified, std::string module, std::string file) {
  Artifact a;
  a.symbol_name = std::move(symbol);
  a.qualified_name = std::move(qualified);
  a.module_path = std::move(module);
  a.file_path = std::move(file);
  a.signature = "def " + a.symbol_name + "()";
  a.tags = {"t-" + a.qualified_name};
  a.line_start = static_cast<uint32_t>(a.qualified_name.size());
  a.line_end = a.line_start + 2;
  return a;
}

void store(const Repository& repo, const std::vector<Artifact>& artifacts) {
  for (const Artifact& a : artifacts) REQUIRE(repo.upsert_artifact(a, a.symbol_name).has_value());
}

// The SQL search with row id as the final tie-break, which is the order the
// in-memory search promises; the qualified name identifies each row.
std::vector<std::string> reference(const sqlite::Connection& conn, std::string_view query, uint32_t limit) {
  auto stmt = conn.prepare(
      "SELECT qualified_name FROM artifacts WHERE symbol_name LIKE ?1 OR qualified_name LIKE ?1 OR module_path "
      "LIKE ?1 OR file_path LIKE ?1 ORDER BY CASE WHEN symbol_name = ?3 THEN 1 WHEN qualified_name = ?3 THEN 2 "
      "WHEN symbol_name LIKE ?3 || '%' THEN 3 WHEN qualified_name LIKE ?3 || '%' THEN 4 ELSE 5 END, symbol_name, "
      "id LIMIT ?2");
  REQUIRE(stmt.has_value());
  REQUIRE(stmt->bind_text(1, "%" + std::string(query) + "%").has_value());
  REQUIRE(stmt->bind_int64(2, limit).has_value());
  REQUIRE(stmt->bind_text(3, query).has_value());
  std::vector<std::string> out;
  while (*stmt->step()) out.push_back(*stmt->column_text(0));
  return out;
}

std::vector<std::string> qualified(const std::vector<Artifact>& list) {
  std::vector<std::string> out;
  for (const Artifact& a : list) out.push_back(a.qualified_name);
  return out;
}

void expect_same_as_sql(NameSearch& names, const Repository& repo, std::string_view query, uint32_t limit) {
  CAPTURE(shown(query));
  CAPTURE(limit);
  auto ours = names.run(repo, query, limit);
  REQUIRE_MESSAGE(ours.has_value(), (ours ? std::string() : ours.error().message()));
  CHECK(qualified(*ours) == reference(repo.connection(), query, limit));
}

}  // namespace

TEST_CASE("storage: name index matcher agrees with SQLite's LIKE") {
  TempDir dir;
  auto conn = raw_open(dir.db());
  auto stmt = conn.prepare("SELECT ?1 LIKE ?2");
  REQUIRE(stmt.has_value());
  auto sqlite_like = [&](const std::string& pattern, const std::string& text) {
    stmt->reset();
    REQUIRE(stmt->bind_text(1, text).has_value());
    REQUIRE(stmt->bind_text(2, pattern).has_value());
    REQUIRE(*stmt->step());
    return *stmt->column_int64(0) == 1;
  };

  // Pattern atoms: both wildcards, ASCII letters of either case, a two-byte
  // character, a lone lead byte (which pairs with a following continuation
  // byte), U+FFFD, and NUL (the end of the pattern for SQLite).
  const auto patterns = sequences({"%", "_", "a", "B", "\xC3\xA9", "\xC3", "\xEF\xBF\xBD", "\0"s}, 3);
  // Text atoms: the letters in the other case, the same character overlong
  // (SQLite decodes it to the same code point), a lone lead byte and a stray
  // continuation byte, an overlong NUL (read as U+FFFD), a four-byte
  // character and NUL.
  const auto texts =
      sequences({"A", "b", "\xC3\xA9", "\xE0\x83\xA9", "\xC3", "\xA9", "\xC0\x80", "\xF0\x9D\x84\x9E", "\0"s}, 3);
  const std::vector<std::string> longer = {"%a%b%", "%_%_%", "a%%b", "%\xC3\xA9_%", "_%_", "%aB%", "%%a__", "a\0b%"s,
                                           "%\xC3%", "%\xF0\x9D\x84\x9E%"};

  std::size_t checked = 0;
  std::size_t matched = 0;
  auto compare = [&](const std::string& pattern, const std::string& text) {
    const bool theirs = sqlite_like(pattern, text);
    const bool ours = like_matches(pattern.c_str(), text.c_str());
    if (ours != theirs) {
      CAPTURE(shown(pattern));
      CAPTURE(shown(text));
      CHECK(ours == theirs);
    }
    ++checked;
    matched += theirs ? 1 : 0;
  };
  for (const auto& pattern : patterns) {
    for (const auto& text : texts) compare(pattern, text);
  }
  for (const auto& pattern : longer) {
    for (const auto& text : texts) compare(pattern, text);
  }
  // The generated table must exercise both outcomes in numbers.
  CHECK(checked > 300000);
  CHECK(matched > 10000);
}

TEST_CASE("storage: name index search returns the SQL search's rows in its order") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  store(repo, {
                  make("get", "app.get", "app", "app/get.py"),
                  make("get", "lib.get", "lib", "lib/core.py"),  // ties with app.get on rank and name
                  make("Get", "app.Get", "app", "app/core.py"),
                  make("getter", "app.getter", "app", "app/core.py"),
                  make("GETTER", "app.GETTER", "app", "app/core.py"),
                  make("x_get", "get_x", "app", "app/core.py"),  // qualified name starts with the query
                  make("target", "app.target", "app", "app/core.py"),
                  make("alpha", "pkg.alpha", "pkg.get_tools", "pkg/get_tools.py"),  // module and file match
                  make("get_user", "users.get_user", "users", "users/api.py"),
                  make("getXuser", "users.getXuser", "users", "users/api.py"),
                  make("café", "menu.café", "menu", "menu/items.py"),
                  make("CAFÉ", "menu.CAFÉ", "menu", "menu/items.py"),
                  make("caf\xC3\xA9s", "menu.cafés", "menu", "menu/items.py"),
                  make("get\0hidden"s, "odd.get\0hidden"s, "odd", "odd/nul.py"),
                  make("", "odd.empty", "", "odd/empty.py"),
                  make("50%", "odd.fifty", "odd", "odd/pct.py"),
              });
  // A row another tool wrote with bytes no scan writes.
  exec(repo.connection(),
       "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, line_end) "
       "VALUES (CAST(x'476574C3' AS TEXT), 'raw.lead', 'function', 'raw/a.py', 'raw', 1, 1)");

  const std::vector<std::string> queries = {
      "", "get", "GET", "Get", "getter", "get_", "_et", "g_t", "get_user", "%", "%%", "_", "%e%t", "app.get",
      "get_x", "caf\xC3\xA9", "CAF\xC3\xA9", "\xC3\xA9", "\xC3", "get\0hidden"s, "get\0"s, "\0get"s, "50%", "5",
      "zzz", "/", "core.py", "users/api", "t\xC3%"};
  NameSearch names;
  for (const auto& query : queries) {
    for (uint32_t limit : {1u, 2u, 5u, 1000u}) {
      // The damaged row fails both searches when it is among the results.
      const auto expected = reference(repo.connection(), query, limit);
      if (std::find(expected.begin(), expected.end(), "raw.lead") != expected.end()) {
        auto ours = names.run(repo, query, limit);
        auto theirs = repo.search(query, limit);
        REQUIRE_FALSE(ours.has_value());
        REQUIRE_FALSE(theirs.has_value());
        CHECK(ours.error().message() == theirs.error().message());
        continue;
      }
      expect_same_as_sql(names, repo, query, limit);
    }
  }

  SUBCASE("every column of a fetched row is the stored one") {
    exec(repo.connection(), "DELETE FROM artifacts WHERE qualified_name = 'raw.lead'");
    auto ours = names.run(repo, "app", 1000);
    REQUIRE(ours.has_value());
    auto all = repo.get_all_artifacts();
    REQUIRE(all.has_value());
    std::map<std::string, Artifact> by_name;
    for (Artifact& a : *all) by_name.emplace(a.qualified_name, std::move(a));
    REQUIRE(ours->size() > 5);
    for (const Artifact& a : *ours) {
      const Artifact& stored = by_name.at(a.qualified_name);
      CHECK(a.symbol_name == stored.symbol_name);
      CHECK(a.module_path == stored.module_path);
      CHECK(a.file_path == stored.file_path);
      CHECK(a.signature == stored.signature);
      CHECK(a.tags == stored.tags);
      CHECK(a.line_start == stored.line_start);
      CHECK(a.line_end == stored.line_end);
    }
  }
}

TEST_CASE("storage: name index follows every write to the table") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  store(repo, {make("alpha", "m.alpha", "m", "m.py"), make("beta", "m.beta", "m", "m.py")});
  NameSearch names;
  expect_same_as_sql(names, repo, "a", 10);  // loads the copy

  SUBCASE("writes of our own connection") {
    store(repo, {make("gamma", "m.gamma", "m", "m.py")});
    expect_same_as_sql(names, repo, "a", 10);
    exec(repo.connection(), "DELETE FROM artifacts WHERE qualified_name = 'm.alpha'");
    expect_same_as_sql(names, repo, "a", 10);
    CHECK(qualified(*names.run(repo, "a", 10)) == std::vector<std::string>{"m.beta", "m.gamma"});
  }
  SUBCASE("commits of another connection") {
    auto other = raw_open(dir.db());
    exec(other, "UPDATE artifacts SET symbol_name = 'zeta' WHERE qualified_name = 'm.alpha'");
    expect_same_as_sql(names, repo, "a", 10);
    exec(other, "DELETE FROM artifacts WHERE qualified_name = 'm.beta'");
    CHECK(qualified(*names.run(repo, "be", 10)).empty());
    exec(other,
         "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, line_end) "
         "VALUES ('beta', 'n.beta', 'function', 'n.py', 'n', 1, 1)");
    CHECK(qualified(*names.run(repo, "be", 10)) == std::vector<std::string>{"n.beta"});
  }
  SUBCASE("a write rolled back is seen while pending and gone after") {
    // A rollback moves neither counter of the stamp.
    exec(repo.connection(), "BEGIN; UPDATE artifacts SET symbol_name = 'zeta' WHERE qualified_name = 'm.alpha'");
    CHECK(qualified(*names.run(repo, "zeta", 10)) == std::vector<std::string>{"m.alpha"});
    exec(repo.connection(), "ROLLBACK");
    expect_same_as_sql(names, repo, "zeta", 10);
    CHECK(names.run(repo, "zeta", 10)->empty());
  }
  SUBCASE("values only the SQL search compares rightly") {
    // Whether LIKE sees a blob's bytes as text depends on how SQLite was
    // built; the copy leaves such a table to the SQL search.
    auto other = raw_open(dir.db());
    exec(other, "UPDATE artifacts SET module_path = x'7a7a' WHERE qualified_name = 'm.beta'");
    expect_same_as_sql(names, repo, "zz", 10);
    expect_same_as_sql(names, repo, "alpha", 10);
  }
  SUBCASE("a pattern over SQLite's length limit fails as the SQL search does") {
    sqlite3_limit(repo.connection().handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 8);
    auto ours = names.run(repo, "alphabetic", 10);
    auto theirs = repo.search("alphabetic", 10);
    REQUIRE_FALSE(theirs.has_value());
    REQUIRE_FALSE(ours.has_value());
    CHECK(ours.error().message() == theirs.error().message());
    expect_same_as_sql(names, repo, "alpha", 10);  // 7 bytes as a pattern: within the limit
  }
}

TEST_CASE("storage: name index follows the engine's own scan") {
  queries_test::Gil gil;
  queries_test::TempDir project;
  project.write("app/core.py", "def alpha():\n    return 1\n");
  auto atlas = project.open();
  REQUIRE(atlas.scan().has_value());
  auto found = atlas.search_names("alpha", 10);
  REQUIRE(found.has_value());
  REQUIRE(found->size() == 1);
  CHECK((*found)[0].symbol_name == "alpha");

  project.write("app/core.py", "def beta():\n    return 1\n");
  REQUIRE(atlas.scan().has_value());
  found = atlas.search_names("alpha", 10);
  REQUIRE(found.has_value());
  CHECK(found->empty());
  found = atlas.search_names("beta", 10);
  REQUIRE(found.has_value());
  REQUIRE(found->size() == 1);
  CHECK((*found)[0].symbol_name == "beta");
}
