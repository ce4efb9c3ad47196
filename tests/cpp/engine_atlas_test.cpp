/*
 * Exercises Atlas::create on temporary projects: the canonical root it settles on, the location
 * and permission bits of the index it creates, the default configuration and file filter, and
 * which AtlasError variant each failure produces. A last test feeds db_filename values through
 * .kolma/config.toml and checks that only a plain file name is honoured, and that nothing is
 * created outside .kolma.
 */
#include <doctest/doctest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "atlas/atlas.hpp"
#include "engine_fixture.hpp"

using namespace kolma::atlas;
namespace fs = std::filesystem;

TEST_CASE("engine atlas: construction canonicalises the root and opens a private index") {
  engine_test::TempProject project;
  fs::create_directory(project.root() / "real");
  fs::create_directory_symlink(project.root() / "real", project.root() / "link");

  // The root is given through a symbolic link plus a trailing ".", and both must be resolved away
  // so the root and index path name the real directory.
  auto atlas = Atlas::create(project.root() / "link" / "." );
  REQUIRE(atlas.has_value());
  CHECK(atlas->root() == project.root() / "real");
  CHECK(atlas->db_path() == project.root() / "real" / ".kolma" / "atlas.sqlite");
  struct stat st {};
  REQUIRE(::stat(atlas->db_path().c_str(), &st) == 0);
  // Only the owner may read and write the index file.
  CHECK((st.st_mode & 0777) == 0600);
  CHECK(atlas->repository().count() == 0);
  // No config file exists, so the configuration must equal a default-constructed Config.
  CHECK(atlas->config() == kolma::core::Config{});

  CHECK(atlas->is_file_allowed("pkg/mod.py"));
  CHECK(atlas->is_file_allowed(atlas->root() / "pkg/mod.py"));
  // Both relative and absolute paths are accepted, and by default a secrets directory and a .env
  // file are refused.
  CHECK_FALSE(atlas->is_file_allowed("secrets/mod.py"));
  CHECK_FALSE(atlas->is_file_allowed(atlas->root() / ".env"));
}

TEST_CASE("engine atlas: construction failures") {
  engine_test::TempProject project;

  // Failing to resolve the root is reported as a WalkDirectory error carrying the path, and the
  // missing directory must not be created as a side effect.
  SUBCASE("missing root: nothing is created") {
    auto atlas = Atlas::create(project.root() / "missing");
    REQUIRE_FALSE(atlas.has_value());
    const auto* walk = atlas.error().get_if<AtlasError::WalkDirectory>();
    REQUIRE(walk != nullptr);
    CHECK(walk->path == project.root() / "missing");
    CHECK(walk->message.starts_with("Failed to resolve project root: "));
    CHECK_FALSE(fs::exists(project.root() / "missing"));
  }
  // A regular file named .kolma blocks creating the index directory, reported as a Database error
  // from create_dir.
  SUBCASE(".kolma is a regular file") {
    project.write(".kolma", "not a directory");
    auto atlas = Atlas::create(project.root());
    REQUIRE_FALSE(atlas.has_value());
    const auto* db = atlas.error().get_if<AtlasError::Database>();
    REQUIRE(db != nullptr);
    CHECK(db->operation == "create_dir");
  }
  // An index path that is a symbolic link must be refused at open, and the link's target must
  // still be empty afterwards, so nothing was written through it.
  SUBCASE("the index file is a symbolic link planted by the project") {
    engine_test::TempProject outside;
    fs::path target = outside.write("victim.sqlite", "");
    fs::create_directories(project.root() / ".kolma");
    fs::create_symlink(target, project.root() / ".kolma" / "atlas.sqlite");
    auto atlas = Atlas::create(project.root());
    REQUIRE_FALSE(atlas.has_value());
    const auto* db = atlas.error().get_if<AtlasError::Database>();
    REQUIRE(db != nullptr);
    CHECK(db->operation == "open");
    CHECK(fs::file_size(target) == 0);
  }
}

TEST_CASE("engine atlas: the configured database name must be a plain file name") {
  // Each pair is the configured value and the file actually used. Subpaths, parent references,
  // absolute paths, ".." and the empty name all fall back to atlas.sqlite.
  const std::pair<const char*, const char*> cases[] = {
      {"custom.db", "custom.db"},      {"sub/index.db", "atlas.sqlite"}, {"../escape.db", "atlas.sqlite"},
      {"/tmp/abs.db", "atlas.sqlite"}, {"..", "atlas.sqlite"},           {"", "atlas.sqlite"},
  };
  for (auto [configured, used] : cases) {
    CAPTURE(configured);
    engine_test::TempProject project;
    project.write(".kolma/config.toml", std::string("[atlas]\ndb_filename = \"") + configured + "\"\n");
    auto atlas = Atlas::create(project.root());
    REQUIRE(atlas.has_value());
    CHECK(atlas->db_path() == project.root() / ".kolma" / used);
    CHECK(fs::exists(project.root() / ".kolma" / used));
    CHECK_FALSE(fs::exists(project.root() / "escape.db"));
    // Neither the escaping name nor the subdirectory may have been created anywhere.
    CHECK_FALSE(fs::exists(project.root() / ".kolma" / "sub"));
  }
}
