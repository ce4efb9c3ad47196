// Small fixture projects for the query tests: a temporary project root with
// helpers to write files, links and modification times, open the engine on
// it, and put artifacts straight into its index.
#pragma once

#include <Python.h>
#include <doctest/doctest.h>

#include "gil.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/atlas.hpp"

namespace queries_test {

namespace fs = std::filesystem;
using kolma::atlas::Artifact;
using kolma::atlas::ArtifactKind;
using kolma::atlas::Atlas;

// A project root in a fresh temporary directory, removed with everything in it on destruction.
// Copying is deleted so only one owner removes it.
class TempDir {
 public:
  explicit TempDir(std::string_view stem = "queries-fixture") {
    std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    // The root is canonical, so paths built from it contain no symbolic-link components.
    root_ = fs::canonical(tmpl);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const fs::path& root() const { return root_; }

  // Creates any missing parent directories and truncates an existing file before writing.
  fs::path write(std::string_view rel, std::string_view text) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    return p;
  }

  // Places a symbolic link at rel that points at target, which may lie outside the root.
  void link(const fs::path& target, std::string_view rel) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }

  // Modification time since the epoch.
  void set_mtime(std::string_view rel, int64_t secs, long nanos = 0) const {
    // Access and modification times both get the same value. Flag 0 makes utimensat follow a link
    // to its target.
    timespec times[2] = {{static_cast<time_t>(secs), nanos}, {static_cast<time_t>(secs), nanos}};
    REQUIRE(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, 0) == 0);
  }

  // Turns the gate off, so tests can put rows into the index by hand
  // without a scan replacing them.
  void without_auto_scan(std::string_view extra_toml = "") const {
    // Replaces any existing config. extra_toml follows the [atlas] line, so its keys land in that
    // table unless it opens another one.
    write(".kolma/config.toml", "[atlas]\nauto_scan_on_first_search = false\n" + std::string(extra_toml));
  }

  // Fails the test with the engine's own message if the engine cannot be created.
  Atlas open() const {
    auto atlas = Atlas::create(root_);
    REQUIRE_MESSAGE(atlas.has_value(), (atlas ? std::string() : atlas.error().message()));
    return std::move(*atlas);
  }

 private:
  fs::path root_;
};

using kolma_test::Gil;

inline int64_t now_secs() { return static_cast<int64_t>(std::time(nullptr)); }

// First column of the first row, as an integer.
inline int64_t scalar(const Atlas& atlas, const std::string& sql) {
  auto stmt = atlas.repository().connection().prepare(sql);
  REQUIRE(stmt.has_value());
  auto row = stmt->step();
  REQUIRE(row.has_value());
  REQUIRE(*row);
  return *stmt->column_int64(0);
}

inline void exec(const Atlas& atlas, const std::string& sql) {
  auto done = atlas.repository().connection().execute(sql);
  REQUIRE_MESSAGE(done.has_value(), (done ? std::string() : done.error().message));
}

inline int64_t scan_runs(const Atlas& atlas) { return scalar(atlas, "SELECT COUNT(*) FROM scan_runs"); }

inline Artifact artifact(std::string symbol, std::string module, ArtifactKind kind, std::string file,
                         uint32_t line_start, uint32_t line_end) {
  Artifact a;
  // The qualified name is built before symbol and module are moved out.
  a.qualified_name = module + "." + symbol;
  a.symbol_name = std::move(symbol);
  a.module_path = std::move(module);
  a.kind = kind;
  a.file_path = std::move(file);
  a.line_start = line_start;
  a.line_end = line_end;
  return a;
}

inline void store(const Atlas& atlas, const std::vector<Artifact>& artifacts) {
  for (const Artifact& a : artifacts) {
    // Each artifact is upserted with its symbol name as the second argument.
    auto done = atlas.repository().upsert_artifact(a, a.symbol_name);
    REQUIRE_MESSAGE(done.has_value(), (done ? std::string() : done.error().message()));
  }
}

}  // namespace queries_test
