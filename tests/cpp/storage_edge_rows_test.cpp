// Import and call edge rows: batches are all-or-nothing, keys replace, and
// the loaders rebuild the graphs the analyses read.
#include <algorithm>

#include "storage_fixture.hpp"
#include "refused_rows.hpp"

using namespace storage_test;
using kolma::atlas::AtlasError;
using kolma::atlas::CallEdge;
using kolma::atlas::CallType;
using kolma::atlas::ImportRecord;
using kolma::atlas::ImportType;
using kolma::atlas::NameSet;

namespace {

// Builds a From-type import with no alias and the wildcard flag off, so tests only vary source,
// target, name and line.
ImportRecord imp(std::string source, std::string target, std::string name, uint32_t line) {
  return ImportRecord{std::move(source), std::move(target), std::move(name), ImportType::From, line, std::nullopt,
                      false};
}

// Builds a Direct call edge; the file defaults to "m.py", so only the replacement check needs to
// pass one.
CallEdge call(std::string caller, std::string callee, uint32_t line, std::string file = "m.py") {
  return CallEdge{std::move(caller), std::move(callee), std::move(file), line, CallType::Direct};
}

// Returns the failing operation name when the error is a Database error and the message otherwise,
// so a check can compare one string either way.
std::string operation_of(const AtlasError& e) {
  const auto* db = e.get_if<AtlasError::Database>();
  return db ? db->operation : e.message();
}

}  // namespace

TEST_CASE("storage: import edges round-trip and fill both maps") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  const std::vector<ImportRecord> records = {
      {"app/main.py", "app/db.py", "app.db.get_db", ImportType::From, 3, std::nullopt, false},
      {"app/main.py", "numpy.py", "numpy", ImportType::Module, 1, std::string("np"), false},
      {"app/main.py", "app/db.py", "app.db.Session", ImportType::From, 3, std::nullopt, false},
      {"app/main.py", "app/db.py", "app.db", ImportType::Wildcard, 9, std::nullopt, true},
      {"app/api.py", "app/models.py", "models.Item", ImportType::Relative, 2, std::nullopt, false},
  };
  // Both rows survive this batch, so the imported name takes part in what makes a row distinct.
  REQUIRE(repo.insert_imports(records).has_value());
  // The same key again replaces rather than duplicates.
  REQUIRE(repo.insert_imports({records[0]}).has_value());

  auto graph = repo.get_all_imports();
  REQUIRE(graph.has_value());
  // Five rows after the second insert: records[0] was replaced, not added again.
  REQUIRE(graph->records.size() == 5);
  // Ordered by source file, then line.
  CHECK(graph->records[0] == records[4]);
  CHECK(graph->records[1] == records[1]);
  CHECK(graph->records[4] == records[3]);
  // reverse_map goes from an imported file to the files importing it; forward_map goes the other
  // way.
  CHECK(graph->reverse_map.at("app/db.py") == NameSet{"app/main.py"});
  CHECK(graph->reverse_map.at("numpy.py") == NameSet{"app/main.py"});
  CHECK(graph->forward_map.at("app/main.py") == NameSet{"app/db.py", "numpy.py"});
  CHECK(graph->forward_map.at("app/api.py") == NameSet{"app/models.py"});
  // Three targets (db, numpy, models), because the four main.py rows naming app/db.py collapse
  // into one entry.
  CHECK(graph->reverse_map.size() == 3);
}

TEST_CASE("storage: call edges round-trip and fill all four indexes") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  const std::vector<CallEdge> edges = {
      {"m.b", "m.c", "m.py", 20, CallType::Async},
      {"m.a", "m.b", "m.py", 10, CallType::Method},
      {"m.a", "m.b", "m.py", 12, CallType::Direct},
      {"m.a", "print", "m.py", 11, CallType::Direct},
  };
  REQUIRE(repo.insert_call_edges(edges).has_value());
  // Same caller, callee and line from another file: one row, holding the later file.
  REQUIRE(repo.insert_call_edges({call("m.b", "m.c", 20, "other.py")}).has_value());

  auto graph = repo.get_all_calls();
  REQUIRE(graph.has_value());
  REQUIRE(graph->edges.size() == 4);
  CHECK(graph->edges[0] == edges[1]);
  CHECK(graph->edges[1] == edges[3]);
  CHECK(graph->edges[2] == edges[2]);
  CHECK(graph->edges[3] == CallEdge{"m.b", "m.c", "other.py", 20, CallType::Direct});
  // caller_map goes from a callee to its callers; callee_map goes from a caller to its callees.
  CHECK(graph->caller_map.at("m.b") == NameSet{"m.a"});
  CHECK(graph->callee_map.at("m.a") == NameSet{"m.b", "print"});
  CHECK(graph->edges_by_caller.at("m.a") == std::vector<std::size_t>{0, 1, 2});
  CHECK(graph->edges_by_callee.at("m.b") == std::vector<std::size_t>{0, 2});
  CHECK(graph->edges_by_callee.at("m.c") == std::vector<std::size_t>{3});
}

TEST_CASE("storage: stored type texts map leniently") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  REQUIRE(repo.insert_imports({imp("a.py", "b.py", "b", 1)}).has_value());
  REQUIRE(repo.insert_call_edges({call("a", "b", 1)}).has_value());
  const auto& c = repo.connection();

  // Mapping ignores case ("FROM", "Relative"), reads "star" as Wildcard, and falls back to Module
  // for unknown or empty text.
  const std::pair<std::string_view, ImportType> imports[] = {
      {"module", ImportType::Module},     {"from", ImportType::From},         {"FROM", ImportType::From},
      {"wildcard", ImportType::Wildcard}, {"star", ImportType::Wildcard},     {"Relative", ImportType::Relative},
      {"symbol", ImportType::Module},     {"", ImportType::Module},
  };
  // Rewrites the type column of every row with raw SQL, so the read-side mapping is tested apart
  // from what insert writes.
  auto set_import = c.prepare("UPDATE imports SET import_type = ?1");
  for (const auto& [text, type] : imports) {
    CAPTURE(text);
    // The statement is reset before each rebind, so it can run again for the next text.
    set_import->reset();
    REQUIRE(set_import->bind_text(1, text).has_value());
    REQUIRE(set_import->execute().has_value());
    CHECK(repo.get_all_imports()->records.front().import_type == type);
  }

  // Unknown call type text such as "virtual" falls back to Direct.
  const std::pair<std::string_view, CallType> calls[] = {
      {"direct", CallType::Direct}, {"async", CallType::Async},   {"Callback", CallType::Callback},
      {"METHOD", CallType::Method}, {"super", CallType::Super},   {"static", CallType::Static},
      {"virtual", CallType::Direct},
  };
  auto set_call = c.prepare("UPDATE calls SET call_type = ?1");
  for (const auto& [text, type] : calls) {
    CAPTURE(text);
    set_call->reset();
    REQUIRE(set_call->bind_text(1, text).has_value());
    REQUIRE(set_call->execute().has_value());
    CHECK(repo.get_all_calls()->edges.front().call_type == type);
  }
}

TEST_CASE("storage: a failing row rolls back its whole batch and nothing else") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  const auto& c = repo.connection();
  REQUIRE(repo.insert_imports({imp("a.py", "b.py", "b.x", 1)}).has_value());
  REQUIRE(repo.insert_call_edges({call("a.f", "b.g", 1)}).has_value());
  // From here, the following checks expect inserts of rows matching these conditions to fail.
  kolma_test::refuse_rows(dir.db(), "imports", "import_name = 'bad'");
  kolma_test::refuse_rows(dir.db(), "calls", "callee_qualified_name = 'bad'");

  // The first row of each batch is valid and the second is refused; the valid one must not be left
  // behind.
  auto imports = repo.insert_imports({imp("c.py", "d.py", "d.y", 1), imp("c.py", "d.py", "bad", 2)});
  REQUIRE_FALSE(imports.has_value());
  CHECK(operation_of(imports.error()) == "insert_import");
  auto calls = repo.insert_call_edges({call("c.f", "d.g", 1), call("c.f", "bad", 2)});
  REQUIRE_FALSE(calls.has_value());
  CHECK(operation_of(calls.error()) == "insert_call_edge");

  // Only the rows from the earlier successful batches remain.
  CHECK(column_texts(c, "SELECT import_name FROM imports") == std::vector<std::string>{"b.x"});
  CHECK(column_texts(c, "SELECT callee_qualified_name FROM calls") == std::vector<std::string>{"b.g"});
  CHECK_FALSE(c.in_transaction());
  // The connection is usable again after the rollback.
  REQUIRE(repo.insert_imports({imp("c.py", "d.py", "d.y", 1)}).has_value());
}

TEST_CASE("storage: empty tables and empty batches") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  // An empty batch succeeds, and the loaders still return graphs with every index empty.
  REQUIRE(repo.insert_imports({}).has_value());
  REQUIRE(repo.insert_call_edges({}).has_value());
  auto imports = repo.get_all_imports();
  auto calls = repo.get_all_calls();
  REQUIRE(imports.has_value());
  REQUIRE(calls.has_value());
  CHECK(imports->records.empty());
  CHECK(imports->reverse_map.empty());
  CHECK(imports->forward_map.empty());
  CHECK(calls->edges.empty());
  CHECK(calls->caller_map.empty());
  CHECK(calls->callee_map.empty());
  CHECK(calls->edges_by_caller.empty());
  CHECK(calls->edges_by_callee.empty());
}

TEST_CASE("storage: a damaged edge row fails the whole load") {
  // Each entry pairs an UPDATE that damages one column of the single stored row with whether it
  // hits imports (true) or calls (false).
  const std::pair<std::string_view, bool> damage[] = {
      {"UPDATE imports SET is_wildcard = 4294967296", true},
      {"UPDATE imports SET is_wildcard = NULL", true},
      {"UPDATE imports SET alias = x'00'", true},
      {"UPDATE calls SET line_number = 'ten'", false},
      {"UPDATE calls SET caller_file = x'00'", false},
      // a line number the record's 32-bit field cannot hold is refused, not wrapped
      {"UPDATE imports SET line_number = -1", true},
      {"UPDATE imports SET line_number = 4294967297", true},
      {"UPDATE calls SET line_number = -1", false},
      {"UPDATE calls SET line_number = 4294967303", false},
  };
  // A fresh database per case, so one case's damage never reaches the next.
  for (const auto& [sql, is_import] : damage) {
    CAPTURE(sql);
    TempDir dir;
    auto repo = open_repo(dir.db());
    REQUIRE(repo.insert_imports({imp("a.py", "b.py", "b", 1)}).has_value());
    REQUIRE(repo.insert_call_edges({call("a", "b", 1)}).has_value());
    // The damage is applied after valid inserts, so only the read path can notice it.
    exec(repo.connection(), sql);
    if (is_import) {
      auto graph = repo.get_all_imports();
      REQUIRE_FALSE(graph.has_value());
      CHECK(operation_of(graph.error()) == "read_row");
    } else {
      auto graph = repo.get_all_calls();
      REQUIRE_FALSE(graph.has_value());
      CHECK(operation_of(graph.error()) == "read_row");
    }
  }
}

TEST_CASE("storage: line numbers use all 32 bits") {
  TempDir dir;
  auto repo = open_repo(dir.db());
  // 4294967295 is the largest uint32_t value, and 0 the smallest.
  REQUIRE(repo.insert_imports({imp("a.py", "b.py", "b", 4294967295u), imp("a.py", "c.py", "c", 0)}).has_value());
  REQUIRE(repo.insert_call_edges({call("a", "b", 4294967295u), call("a", "c", 0)}).has_value());
  auto imports = repo.get_all_imports();
  auto calls = repo.get_all_calls();
  REQUIRE(imports.has_value());
  REQUIRE(calls.has_value());
  // 0 comes before 4294967295. Had the maximum been stored as -1, it would sort first, so the
  // order shows that it was stored unsigned.
  CHECK(imports->records.at(0).line_number == 0u);
  CHECK(imports->records.at(1).line_number == 4294967295u);
  CHECK(calls->edges.at(0).line_number == 0u);
  CHECK(calls->edges.at(1).line_number == 4294967295u);
}
