// Shared helpers for the index store tests: a temporary directory holding one
// index database, and direct SQL access to inspect or damage it.
#pragma once

#include <doctest/doctest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/artifact.hpp"
#include "atlas/storage/repository.hpp"
#include "atlas/storage/sqlite.hpp"

namespace storage_test {

namespace fs = std::filesystem;
using kolma::atlas::storage::Repository;
namespace sqlite = kolma::atlas::sqlite;

// Owns one uniquely named directory and removes it, with everything under it, on destruction.
// Copying is deleted so only one object ever removes it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why it is handed the string's own
    // writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "storage-test-XXXXXX").string();
    // Failing to create the directory ends the whole run.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    // canonical stores the fully resolved path, with symlinks followed.
    root_ = fs::canonical(tmpl);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // The .kolma directory is not created here; raw_open creates it when opening directly.
  fs::path db() const { return root_ / ".kolma" / "atlas.sqlite"; }

 private:
  fs::path root_;
};

inline Repository open_repo(const fs::path& db_path) {
  auto repo = Repository::open(db_path);
  // The message is built only on failure, since error() is read only when there is no value.
  REQUIRE_MESSAGE(repo.has_value(), (repo ? std::string() : repo.error().message()));
  return std::move(*repo);
}

// A connection of our own, as another tool (or an attacker's file) would have.
inline sqlite::Connection raw_open(const fs::path& db_path) {
  // Creates the parent directories, so a raw connection can open a database the engine has not
  // made yet.
  fs::create_directories(db_path.parent_path());
  auto conn = sqlite::Connection::open(db_path);
  REQUIRE(conn.has_value());
  return std::move(*conn);
}

inline void exec(const sqlite::Connection& conn, std::string_view sql) {
  auto rc = conn.execute_batch(sql);
  REQUIRE_MESSAGE(rc.has_value(), (rc ? std::string() : rc.error().message));
}

// First column of the first row as text ("NULL" for NULL, "" for no row).
inline std::string scalar(const sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  REQUIRE_MESSAGE(stmt.has_value(), (stmt ? std::string() : stmt.error().message));
  auto row = stmt->step();
  REQUIRE(row.has_value());
  // No row yields "", and a NULL first column yields "NULL", so the two cases stay distinct.
  if (!*row) return "";
  if (stmt->column_type(0) == sqlite::ColumnType::Null) return "NULL";
  // Integers are rendered with std::to_string; every other type is read as text.
  if (stmt->column_type(0) == sqlite::ColumnType::Integer) return std::to_string(*stmt->column_int64(0));
  return *stmt->column_text(0);
}

inline std::vector<std::string> column_texts(const sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  REQUIRE(stmt.has_value());
  std::vector<std::string> out;
  // Dereferences each step result and stops at the first step that reports no row.
  while (*stmt->step()) {
    // Integer cells are rendered as decimal text, so planted numeric paths such as 7 show up in
    // the lists.
    out.push_back(stmt->column_type(0) == sqlite::ColumnType::Integer ? std::to_string(*stmt->column_int64(0))
                                                                      : *stmt->column_text(0));
  }
  return out;
}

// Field by field, so a failure names the field that did not survive.
inline void check_same(const kolma::atlas::Artifact& got, const kolma::atlas::Artifact& want) {
  CHECK(got.symbol_name == want.symbol_name);
  CHECK(got.qualified_name == want.qualified_name);
  CHECK(got.kind == want.kind);
  CHECK(got.file_path == want.file_path);
  CHECK(got.module_path == want.module_path);
  CHECK(got.signature == want.signature);
  CHECK(got.docstring == want.docstring);
  CHECK(got.feature == want.feature);
  CHECK(got.tags == want.tags);
  CHECK(got.hash == want.hash);
  CHECK(got.line_start == want.line_start);
  CHECK(got.line_end == want.line_end);
  CHECK(got.http_method == want.http_method);
  CHECK(got.route_path == want.route_path);
  CHECK(got.router_prefix == want.router_prefix);
  CHECK(got.direct_dependencies == want.direct_dependencies);
  CHECK(got.dependency_chain == want.dependency_chain);
  CHECK(got.security_dependencies == want.security_dependencies);
  CHECK(got.request_models == want.request_models);
  CHECK(got.response_models == want.response_models);
  CHECK(got.pydantic_fields_summary == want.pydantic_fields_summary);
  CHECK(got.pydantic_validators_summary == want.pydantic_validators_summary);
}

}  // namespace storage_test
