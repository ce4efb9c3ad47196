// Artifact rows: every field survives the store, upserts replace by qualified
// name, damaged list columns degrade to empty lists, and search ranks matches.
#include "atlas/storage/text_list.hpp"
#include "storage_fixture.hpp"

using namespace storage_test;
using kolma::atlas::Artifact;
using kolma::atlas::ArtifactKind;
using kolma::atlas::AtlasError;
using kolma::atlas::storage::decode_text_list;
using kolma::atlas::storage::encode_text_list;

namespace {

// Fills only the identity fields and a one-line span; every optional field keeps its Artifact
// default, so rows made here store those columns as absent.
Artifact make(const std::string& symbol, const std::string& qualified, const std::string& file = "pkg/mod.py") {
  Artifact a;
  a.symbol_name = symbol;
  a.qualified_name = qualified;
  a.file_path = file;
  a.module_path = "pkg.mod";
  a.line_start = 1;
  a.line_end = 1;
  return a;
}

// Reduces a result to symbol names so that ordering checks compare plain vectors.
std::vector<std::string> symbols(const std::vector<Artifact>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.symbol_name);
  return out;
}

}  // namespace

TEST_CASE("storage: an artifact reads back exactly as it was stored") {
  TempDir dir;
  auto repo = open_repo(dir.db());

  // `full` sets every field: non-ASCII names, a tag holding a quote, backslash, newline, tab and
  // control byte to stress list encoding, and an empty docstring and router_prefix that must come
  // back as present.
  Artifact full;
  full.symbol_name = "créer";
  full.qualified_name = "app.api.créer";
  full.kind = ArtifactKind::Endpoint;
  full.file_path = "app/api.py";
  full.module_path = "app.api";
  full.signature = "async def créer(item: Item) -> Out";
  full.docstring = "";  // present and empty is not absent
  full.feature = "orders";
  full.tags = {"fastapi_route", "http_post", "say \"hi\"\\\n\t\x01"};
  full.hash = "abc123";
  full.line_start = 10;
  // 4000000000 is above the signed 32-bit maximum of 2147483647 but fits in uint32, so the round
  // trip shows the column keeps the whole unsigned range.
  full.line_end = 4000000000u;
  full.http_method = "POST";
  full.route_path = "/items/{id}";
  full.router_prefix = "";
  full.direct_dependencies = {"get_db"};
  full.dependency_chain = {"get_db", "get_settings"};
  full.security_dependencies = {"oauth2_scheme"};
  full.request_models = {"Item"};
  full.response_models = {"Out", "Err"};
  full.pydantic_fields_summary = R"([{"name":"id"}])";
  full.pydantic_validators_summary = "[]";

  Artifact sparse = make("f", "app.api.f", "app/api.py");
  sparse.line_start = sparse.line_end = 50;

  REQUIRE(repo.upsert_artifact(full, "blob").has_value());
  REQUIRE(repo.upsert_artifact(sparse, "").has_value());

  auto all = repo.get_all_artifacts();
  REQUIRE(all.has_value());
  REQUIRE(all->size() == 2);
  check_same((*all)[0], full);
  check_same((*all)[1], sparse);
  // Unset optional fields are stored as SQL NULL, not as empty strings, and an empty tag list is
  // stored as the text '[]'.
  CHECK(scalar(repo.connection(), "SELECT signature IS NULL AND docstring IS NULL AND feature IS NULL AND hash IS "
                                  "NULL AND tags = '[]' FROM artifacts WHERE symbol_name = 'f'") == "1");
  CHECK(*repo.count() == 2);
}

TEST_CASE("storage: upsert by qualified name replaces the row but keeps its identity") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  const auto& c = repo.connection();
  Artifact first = make("save", "pkg.mod.save");
  first.docstring = "old";
  first.tags = {"a"};
  REQUIRE(repo.upsert_artifact(first, "old blob").has_value());
  // Backdating both timestamps makes a refreshed updated_at visible even when the second upsert
  // runs within the same second as the first.
  exec(c, "UPDATE artifacts SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");
  const std::string id = scalar(c, "SELECT id FROM artifacts");

  // Same qualified name, so this is a replacement; file, kind and lines change, and it carries no
  // docstring or tags.
  Artifact second = make("save", "pkg.mod.save", "pkg/other.py");
  second.kind = ArtifactKind::Method;
  second.line_start = 7;
  second.line_end = 9;
  REQUIRE(repo.upsert_artifact(second, "new blob").has_value());

  CHECK(scalar(c, "SELECT COUNT(*) FROM artifacts") == "1");
  CHECK(scalar(c, "SELECT id FROM artifacts") == id);
  CHECK(scalar(c, "SELECT created_at FROM artifacts") == "2000-01-01 00:00:00");
  CHECK(scalar(c, "SELECT updated_at != '2000-01-01 00:00:00' FROM artifacts") == "1");
  CHECK(scalar(c, "SELECT text_blob FROM artifacts") == "new blob");
  auto all = repo.get_all_artifacts();
  REQUIRE(all->size() == 1);
  check_same(all->front(), second);  // docstring and tags are gone, not merged
}

// The table expects any letter case and both the `type_alias` and `TypeAlias` spellings to map,
// and an unknown text ("lambda") or an empty one to fall back to Function.
TEST_CASE("storage: stored kind texts map leniently") {
  const std::pair<std::string_view, ArtifactKind> cases[] = {
      {"function", ArtifactKind::Function},     {"async_function", ArtifactKind::AsyncFunction},
      {"class", ArtifactKind::Class},           {"method", ArtifactKind::Method},
      {"endpoint", ArtifactKind::Endpoint},     {"contract", ArtifactKind::Contract},
      {"model", ArtifactKind::Model},           {"constant", ArtifactKind::Constant},
      {"type_alias", ArtifactKind::TypeAlias},  {"TypeAlias", ArtifactKind::TypeAlias},
      {"TYPEALIAS", ArtifactKind::TypeAlias},   {"Class", ArtifactKind::Class},
      {"Function", ArtifactKind::Function},     {"lambda", ArtifactKind::Function},
      {"", ArtifactKind::Function},
  };
  TempDir dir;
  auto repo = open_repo(dir.db());
  REQUIRE(repo.upsert_artifact(make("x", "m.x"), "").has_value());
  // Writing the column directly skips the upsert path, so stored texts can be set that the writer
  // itself would never produce; reset() lets the one prepared statement run again with a new
  // binding.
  auto stmt = repo.connection().prepare("UPDATE artifacts SET kind = ?1");
  REQUIRE(stmt.has_value());
  for (const auto& [text, kind] : cases) {
    CAPTURE(text);
    stmt->reset();
    REQUIRE(stmt->bind_text(1, text).has_value());
    REQUIRE(stmt->execute().has_value());
    CHECK(repo.get_all_artifacts()->front().kind == kind);
  }
}

TEST_CASE("storage: text lists are compact JSON and damaged lists read as empty") {
  SUBCASE("encoding") {
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{}, "[]"},
        {{"a"}, R"(["a"])"},
        {{"a", "b c"}, R"(["a","b c"])"},
        {{"say \"hi\""}, R"(["say \"hi\""])"},
        {{"back\\slash"}, R"(["back\\slash"])"},
        {{"line\nnext\x01"}, R"(["line\nnext\u0001"])"},
        {{"é→😀"}, R"(["é→😀"])"},
        {{""}, R"([""])"},
    };
    for (const auto& [items, text] : cases) {
      CAPTURE(text);
      CHECK(encode_text_list(items) == text);
      CHECK(decode_text_list(text) == items);
    }
  }
  SUBCASE("a damaged column empties only that list") {
    // Invalid JSON, an object, a mixed-type array, a nested array, a bare string, an empty text
    // and an unterminated array.
    const std::string_view damaged[] = {"not json", "{\"a\":1}", "[\"a\",1]", "[[\"a\"]]", "\"a\"", "", "[\"a\""};
    TempDir dir;
    auto repo = open_repo(dir.db());
    Artifact a = make("x", "m.x");
    a.tags = {"keep"};
    a.request_models = {"Item"};
    REQUIRE(repo.upsert_artifact(a, "").has_value());
    auto stmt = repo.connection().prepare("UPDATE artifacts SET tags = ?1");
    for (std::string_view text : damaged) {
      CAPTURE(text);
      stmt->reset();
      REQUIRE(stmt->bind_text(1, text).has_value());
      REQUIRE(stmt->execute().has_value());
      auto all = repo.get_all_artifacts();
      REQUIRE(all.has_value());
      CHECK(all->front().tags.empty());
      // Only tags is damaged, so request_models must still decode; damage in one list column is
      // not allowed to spread to the rest of the row.
      CHECK(all->front().request_models == std::vector<std::string>{"Item"});
    }
  }
}

TEST_CASE("storage: a row with a wrongly typed required column fails the whole listing") {
  // Unlike a damaged list column, bad data in a scalar column is an error: a blob where text is
  // expected, text in an integer column, invalid UTF-8 cast to text, and integers outside uint32.
  const std::string_view damage[] = {
      "UPDATE artifacts SET symbol_name = x'6262' WHERE symbol_name = 'b'",
      "UPDATE artifacts SET line_start = 'one' WHERE symbol_name = 'b'",
      "UPDATE artifacts SET signature = x'00' WHERE symbol_name = 'b'",
      "UPDATE artifacts SET file_path = CAST(x'ff' AS TEXT) WHERE symbol_name = 'b'",
      // a line the record's 32-bit field cannot hold is refused, not wrapped
      "UPDATE artifacts SET line_start = -1 WHERE symbol_name = 'b'",
      "UPDATE artifacts SET line_end = 4294967303 WHERE symbol_name = 'b'",
  };
  for (std::string_view sql : damage) {
    CAPTURE(sql);
    // A fresh database for each statement makes each kind of damage fail on its own; row `a` stays
    // valid, yet the whole result is still expected to fail.
    TempDir dir;
    auto repo = open_repo(dir.db());
    REQUIRE(repo.upsert_artifact(make("a", "m.a", "a.py"), "").has_value());
    REQUIRE(repo.upsert_artifact(make("b", "m.b", "b.py"), "").has_value());
    exec(repo.connection(), sql);
    // The empty query is used so that search reads the damaged row as well; both readers must
    // report a Database error from the "read_row" step.
    for (auto result : {repo.get_all_artifacts(), repo.search("", 10)}) {
      REQUIRE_FALSE(result.has_value());
      REQUIRE(result.error().is<AtlasError::Database>());
      CHECK(result.error().get_if<AtlasError::Database>()->operation == "read_row");
    }
  }
}

TEST_CASE("storage: search ranks exact names, then prefixes, then other matches") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  // Each row reaches "get" by a single route: zeta and alpha only through their file paths, target
  // only as an inner substring, and x_get only through its qualified name. user and unrelated
  // match nothing.
  for (const auto& a : {make("target", "app.target"), make("getter", "app.getter"), make("get", "app.get"),
                        make("zeta", "app.zeta", "pkg/get_utils.py"), make("alpha", "app.alpha", "pkg/get.py"),
                        make("user", "app.user"), make("unrelated", "app.unrelated"),
                        make("x_get", "get"), make("50pct", "app.p50")}) {
    REQUIRE(repo.upsert_artifact(a, "").has_value());
  }

  SUBCASE("rank order, each rank by symbol name") {
    // get: exact symbol; x_get: exact qualified name; getter: symbol prefix;
    // then the rest (file or inner matches) by symbol name.
    CHECK(symbols(*repo.search("get", 100)) == std::vector<std::string>{"get", "x_get", "getter", "alpha", "target", "zeta"});
  }
  // Limit 2 keeps only the two top-ranked rows, and limit 0 returns nothing rather than
  // everything.
  SUBCASE("the limit cuts after ranking") {
    CHECK(symbols(*repo.search("get", 2)) == std::vector<std::string>{"get", "x_get"});
    CHECK(repo.search("get", 0)->empty());
  }
  SUBCASE("LIKE ignores ASCII case but exact ranks do not") {
    CHECK(symbols(*repo.search("User", 10)) == std::vector<std::string>{"user"});
    CHECK(symbols(*repo.search("USER", 10)) == std::vector<std::string>{"user"});
  }
  // `%` matches all nine rows and the limit trims them. `_` matches any one character; no name
  // equals "g_t" literally, so the expected order starts with get, getter and x_get, whose symbol
  // or qualified name begins with the pattern, followed by the other matches by symbol name.
  SUBCASE("wildcards in the query act as wildcards") {
    CHECK(repo.search("%", 100)->size() == 9);
    CHECK(repo.search("%", 3)->size() == 3);
    CHECK(symbols(*repo.search("g_t", 100)) == std::vector<std::string>{"get", "getter", "x_get", "alpha", "target", "zeta"});
  }
  SUBCASE("no match") { CHECK(repo.search("nothing-like-this", 10)->empty()); }
}

TEST_CASE("storage: listing orders by file, then line; count follows the table") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  CHECK(*repo.count() == 0);
  CHECK(repo.get_all_artifacts()->empty());
  auto at = [](std::string name, std::string file, uint32_t line) {
    Artifact a = make(name, "m." + name, file);
    a.line_start = line;
    return a;
  };
  // Three files, with two entries in b.py whose insertion order is the reverse of their line
  // order.
  for (const auto& a : {at("c", "b.py", 5), at("a", "b.py", 2), at("d", "a/z.py", 9), at("e", "B.py", 1)}) {
    REQUIRE(repo.upsert_artifact(a, "").has_value());
  }
  CHECK(symbols(*repo.get_all_artifacts()) == std::vector<std::string>{"e", "d", "a", "c"});
  CHECK(*repo.count() == 4);
}

TEST_CASE("storage: a batch writer reuses one statement across many upserts") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  auto writer = repo.artifact_writer();
  REQUIRE(writer.has_value());
  Artifact a = make("a", "m.a");
  a.signature = "def a()";
  REQUIRE(writer->write(a, "").has_value());
  // Bindings of the previous row must not leak into the next one.
  REQUIRE(writer->write(make("b", "m.b"), "").has_value());
  auto all = repo.get_all_artifacts();
  REQUIRE(all->size() == 2);
  CHECK((*all)[1].symbol_name == "b");
  // `a` set a signature and `b` set none, so a NULL here shows the reused statement cleared the
  // earlier binding.
  CHECK_FALSE((*all)[1].signature.has_value());
}
