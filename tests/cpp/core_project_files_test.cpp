// The gate every read of a project's files passes: where a path really
// leads (links resolved by hand, one directory at a time), whether that place
// may be read, and that the object judged is the object read.
#include <doctest/doctest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/project_files.hpp"
#include "scanner_fixture.hpp"

using namespace kolma::core;
namespace fs = std::filesystem;
namespace t = kolma::test;

namespace {

// The refusal, or a default one when the path was let through.
template <class T>
FileRefusal refusal_of(const std::expected<T, FileRefusal>& result) {
  return result ? FileRefusal{} : result.error();
}

// Denies what a default security filter would deny among the names below.
bool permits(const fs::path& real) {
  const std::string text = real.native();
  return text.find("/secrets") == std::string::npos && !text.ends_with("/.env") && !text.ends_with("/id_rsa");
}

struct Linked {
  t::TempDir dir;
  fs::path root = dir.path() / "proj";
  fs::path outside = dir.path() / "elsewhere";

  Linked() {
    t::write_file(root, "pkg/mod.py", "x = 1\n");
    t::write_file(root, ".env", "API_KEY=x\n");
    t::write_file(root, "secrets/prod.py", "TOKEN = 1\n");
    t::write_file(outside, "other.py", "y = 2\n");
    t::make_symlink(root, "rel.py", "pkg/mod.py");
    t::make_symlink(root, "abs.py", root / "pkg/mod.py");
    t::make_symlink(root, "env_settings.py", ".env");
    t::make_symlink(root, "prod_alias.py", "secrets/prod.py");
    t::make_symlink(root, "conf/s", "../secrets");
    t::make_symlink(root, "conf/p", "../pkg");
    t::make_symlink(root, "out.py", outside / "other.py");
    t::make_symlink(root, "outdir", outside);
    t::make_symlink(root, "later.py", ".env.local");
    t::make_symlink(root, "later_secret.py", "secrets/new.py");
    t::make_symlink(root, "gone.py", "nowhere/x.py");
    t::make_symlink(root, "loop.py", "loop.py");
    t::make_symlink(root, "back.py", "../proj/pkg/mod.py");
  }
  // It holds the root open, so it comes after the tree.
  ProjectFiles files() const { return ProjectFiles(root, permits); }
};

}  // namespace

TEST_CASE("project files: a path is judged where it really leads") {
  Linked p;
  using Outcome = std::variant<fs::path, FileRefusal>;
  const FileRefusal outside{FileRefusal::Kind::Outside}, denied{FileRefusal::Kind::Denied};
  struct Case {
    std::string path;
    Outcome expected;
  };
  const Case cases[] = {
      {"pkg/mod.py", p.root / "pkg/mod.py"},
      {"rel.py", p.root / "pkg/mod.py"},
      {"abs.py", p.root / "pkg/mod.py"},
      {"back.py", p.root / "pkg/mod.py"},
      {"conf/p/mod.py", p.root / "pkg/mod.py"},
      {"conf/p/../rel.py", p.root / "pkg/mod.py"},  // `..` after a link leaves its target, as the kernel does
      {(p.root / "pkg/../pkg/mod.py").native(), p.root / "pkg/mod.py"},
      {"pkg", p.root / "pkg"},
      {"env_settings.py", denied},
      {"prod_alias.py", denied},
      {"conf/s/prod.py", denied},
      {"later_secret.py", denied},  // judged where it would lie, before the file exists
      {"out.py", outside},
      {"outdir/other.py", outside},
      {"pkg/../../elsewhere/other.py", outside},
      {(p.outside / "other.py").native(), outside},
      {"later.py", FileRefusal::system(ENOENT)},  // `.env.local` is no business of this permit
      {"gone.py", FileRefusal::system(ENOENT)},
      {"missing.py", FileRefusal::system(ENOENT)},
      {"loop.py", FileRefusal::system(ELOOP)},
      {"pkg/mod.py/x", FileRefusal::system(ENOTDIR)},
      {std::string("pkg/mod.py\0.pem", 15), FileRefusal::system(EINVAL)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.path);
    auto located = p.files().locate(c.path);
    if (const auto* real = std::get_if<fs::path>(&c.expected)) {
      REQUIRE(located.has_value());
      CHECK(located->real_path == *real);
      // Opened, it is the same file, found the same way.
      auto opened = p.files().open(c.path);
      if (fs::is_regular_file(*real)) CHECK(opened->location.real_path == *real);
      else CHECK(opened.error() == FileRefusal::system(EISDIR));
    } else {
      REQUIRE_FALSE(located.has_value());
      CHECK(located.error() == std::get<FileRefusal>(c.expected));
      CHECK(p.files().open(c.path).error() == std::get<FileRefusal>(c.expected));
    }
  }
  CHECK(p.files().read("rel.py", {}) == "x = 1\n");
  CHECK(ProjectFiles(p.root, {}).read("env_settings.py", {}) == "API_KEY=x\n");  // no permit: only the root bounds
}

TEST_CASE("project files: the file judged is the file read") {
  t::TempDir dir;
  const fs::path root = dir.path() / "proj";
  t::write_file(root, "pkg/mod.py", "x = 1\n");
  t::write_file(root, "secrets/mod.py", "TOKEN = 1\n");
  const ProjectFiles files(root, permits);

  SUBCASE("a directory swapped for a link to a denied one after judging: the judged file is read") {
    auto swap_after_judging = [&](const fs::path& real) {
      REQUIRE(::renameat2(AT_FDCWD, (root / "pkg").c_str(), AT_FDCWD, (root / "secrets").c_str(),
                          RENAME_EXCHANGE) == 0);
      return permits(real);
    };
    // Taken through a link, so the permit is asked, and swaps as it answers.
    t::make_symlink(root, "alias.py", "pkg/mod.py");
    CHECK(ProjectFiles(root, swap_after_judging).read("alias.py", {}) == "x = 1\n");
  }
  SUBCASE("a file swapped for a link after judging is refused, not followed") {
    auto swap_after_judging = [&](const fs::path& real) {
      fs::remove(root / "pkg/mod.py");
      t::make_symlink(root, "pkg/mod.py", "../secrets/mod.py");
      return permits(real);
    };
    t::make_symlink(root, "alias.py", "pkg/mod.py");
    CHECK(ProjectFiles(root, swap_after_judging).read("alias.py", {}) ==
          std::unexpected(FileRefusal::system(ELOOP)));
    // A path without links is opened first and judged after: what was opened stays.
    fs::remove(root / "pkg/mod.py");
    t::write_file(root, "pkg/mod.py", "x = 1\n");
    CHECK(ProjectFiles(root, swap_after_judging).read("pkg/mod.py", {}) == "x = 1\n");
  }
  SUBCASE("a name given to another file after judging is refused, not read") {
    auto replace_after_judging = [&](const fs::path& real) {
      t::write_file(root, "pkg/new.py", "y = 2\n");
      fs::rename(root / "pkg/new.py", root / "pkg/mod.py");
      return permits(real);
    };
    t::make_symlink(root, "alias.py", "pkg/mod.py");
    CHECK(ProjectFiles(root, replace_after_judging).read("alias.py", {}) ==
          std::unexpected(FileRefusal::system(ESTALE)));
  }
  SUBCASE("only regular files are opened for reading") {
    REQUIRE(::mkfifo((root / "fifo.py").c_str(), 0600) == 0);
    t::make_symlink(root, "fifo_alias.py", "fifo.py");
    // Refused without waiting for a writer, by either way of resolving it.
    CHECK(files.open("fifo.py").error() == FileRefusal::system(EINVAL));
    CHECK(files.open("fifo_alias.py").error() == FileRefusal::system(EINVAL));
    CHECK(files.open("pkg").error() == FileRefusal::system(EISDIR));
    CHECK(files.read("pkg/mod.py", {.max_bytes = 3}) == std::unexpected(FileRefusal::system(EFBIG)));
  }
}

TEST_CASE("project files: containment compares whole components") {
  CHECK(lies_within("/a/b", "/a/b"));
  CHECK(lies_within("/a/b/c", "/a/b"));
  CHECK(lies_within("/a/b/c", "/a/b/"));
  CHECK_FALSE(lies_within("/a/bc", "/a/b"));
  CHECK_FALSE(lies_within("/a", "/a/b"));
  CHECK(lies_within("/anything", "/"));
  CHECK_FALSE(lies_within("relative", "/"));
}

TEST_CASE("project files: a path its caller judged by name is judged again only where it leads elsewhere") {
  Linked p;
  t::write_file(p.root, "secrets/named.py", "z = 3\n");
  const ProjectFiles files = p.files();
  // The caller answers for the name; where it leads is still the gate's.
  using Ask = std::function<FileRefusal(const fs::path&, NameJudged)>;
  const Ask asks[] = {
      [&](const fs::path& p, NameJudged j) { return refusal_of(files.locate(p, j)); },
      [&](const fs::path& p, NameJudged j) { return refusal_of(files.open(p, j)); },
  };
  for (const Ask& ask : asks) {
    CHECK(ask("secrets/named.py", NameJudged::Yes) == FileRefusal{});
    CHECK(ask("secrets/named.py", NameJudged::No) == FileRefusal{FileRefusal::Kind::Denied});
    CHECK(ask("env_settings.py", NameJudged::Yes) == FileRefusal{FileRefusal::Kind::Denied});
    CHECK(ask("pkg/../secrets/named.py", NameJudged::Yes) == FileRefusal{FileRefusal::Kind::Denied});
  }
}

TEST_CASE("project files: a file a walk listed is reached through real directories only") {
  // `conf/p` stands for a directory swapped for a link since the walk listed
  // it: a walk never listed a path through it, and none is read through it.
  Linked p;
  t::write_file(p.root, ".hidden/mod.py", "HIDDEN = 1\n");
  t::make_symlink(p.root, "conf/h", "../.hidden");
  t::make_symlink(p.root, "pkg/via.py", "../conf/p/mod.py");
  const ProjectFiles files = p.files();
  using Outcome = std::variant<fs::path, FileRefusal>;
  struct Case {
    std::string path;
    Outcome expected;
  };
  const Case cases[] = {
      {"pkg/mod.py", p.root / "pkg/mod.py"},
      {(p.root / "pkg/mod.py").native(), p.root / "pkg/mod.py"},
      // The file's own name is a link: followed and judged where it leads,
      // through whatever directory links its target names.
      {"rel.py", p.root / "pkg/mod.py"},
      {"pkg/via.py", p.root / "pkg/mod.py"},
      {"env_settings.py", FileRefusal{FileRefusal::Kind::Denied}},
      {"out.py", FileRefusal{FileRefusal::Kind::Outside}},
      {"loop.py", FileRefusal::system(ELOOP)},
      // A directory on the path is a link: refused wherever it leads, a place
      // the permit allows included.
      {"conf/h/mod.py", FileRefusal::system(ELOOP)},
      {"conf/p/mod.py", FileRefusal::system(ELOOP)},
      {"conf/s/prod.py", FileRefusal::system(ELOOP)},
      {"outdir/other.py", FileRefusal::system(ELOOP)},
      {"missing/x.py", FileRefusal::system(ENOENT)},
      // No walk lists these.
      {"conf/p/../rel.py", FileRefusal::system(EINVAL)},
      {"pkg/./mod.py", FileRefusal::system(EINVAL)},
      {(p.root / "pkg/../pkg/mod.py").native(), FileRefusal::system(EINVAL)},
      {(p.outside / "other.py").native(), FileRefusal::system(EINVAL)},
      {p.root.native(), FileRefusal::system(EINVAL)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.path);
    if (const auto* real = std::get_if<fs::path>(&c.expected)) {
      CHECK(files.locate_listed(c.path)->real_path == *real);
      CHECK(files.open_listed(c.path)->location.real_path == *real);
      CHECK(files.read_listed(c.path, {}) == "x = 1\n");
    } else {
      const FileRefusal& refused = std::get<FileRefusal>(c.expected);
      CHECK(files.locate_listed(c.path).error() == refused);
      CHECK(files.open_listed(c.path).error() == refused);
      CHECK(files.read_listed(c.path, {}) == std::unexpected(refused));
    }
  }
  // What a read as named makes of the same path.
  CHECK(files.read("conf/h/mod.py", {}, NameJudged::Yes) == "HIDDEN = 1\n");
}

TEST_CASE("project files: a file named in a held directory is the one in that very directory") {
  Linked p;
  t::make_symlink(p.root, "pkg/env.py", "../.env");
  t::make_symlink(p.root, "pkg/up.py", "../rel.py");
  const ProjectFiles files = p.files();
  const UniqueFd held(::open((p.root / "pkg").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  REQUIRE(held);
  // The directory moved away and another put at its path: the held one is read.
  fs::rename(p.root / "pkg", p.root / "old");
  t::write_file(p.root, "pkg/mod.py", "other = 2\n");
  const fs::path mod = p.root / "pkg/mod.py";
  CHECK(files.read_in(held.get(), mod, {}) == "x = 1\n");
  CHECK(files.open_in(held.get(), mod)->location.real_path == mod);
  // A link as the file's name is followed and judged from there.
  CHECK(files.locate_in(held.get(), p.root / "pkg/up.py")->real_path == mod);
  CHECK(files.locate_in(held.get(), p.root / "pkg/env.py").error() == FileRefusal{FileRefusal::Kind::Denied});
  // Paths that name no entry below the root.
  for (const fs::path& path : {p.root / "pkg/..", p.root / "pkg/", p.outside / "other.py"}) {
    CAPTURE(path);
    CHECK(files.open_in(held.get(), path).error() == FileRefusal::system(EINVAL));
  }
}

TEST_CASE("project files: the components one judgement walks are bounded, not only its links") {
  // `l` leads 600 directories down, where another `l` leads back up to it:
  // every `l` of a path costs 600 components, though few links.
  t::TempDir dir;
  const fs::path root = dir.path() / "proj";
  std::string down = "c";
  for (int level = 0; level < 600; ++level) down += "/d";
  std::string up;
  for (int level = 0; level <= 600; ++level) up += "../";
  t::write_file(root, down + "/x.py", "x = 1\n");
  t::make_symlink(root, "l", down);
  t::make_symlink(root, down + "/l", up + "l");
  const ProjectFiles files(root, permits);
  struct Case {
    std::string path;
    std::optional<FileRefusal> refused;
  };
  const Case cases[] = {
      {"l/x.py", std::nullopt},
      {"l/l/x.py", std::nullopt},
      // Three links, which the kernel follows; too many components for one judgement.
      {"l/l/l/x.py", FileRefusal::system(ELOOP)},
      {"l/l/l/l/l/l/l/l/x.py", FileRefusal::system(ELOOP)},
  };
  for (const Case& c : cases) {
    CAPTURE(c.path);
    REQUIRE(::access((root / c.path).c_str(), R_OK) == 0);
    if (c.refused) {
      CHECK(files.locate(c.path).error() == *c.refused);
      CHECK(files.open(c.path).error() == *c.refused);
    } else {
      CHECK(files.locate(c.path)->real_path == root / down / "x.py");
      CHECK(files.read(c.path, {}) == "x = 1\n");
    }
  }
}
