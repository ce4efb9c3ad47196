#include <doctest/doctest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "atlas/scanner/root_ignores.hpp"
#include "atlas/scanner/walker.hpp"
#include "atlas/security_filter.hpp"
#include "scanner_fixture.hpp"

using kolma::atlas::FileWalker;
using kolma::atlas::IgnoreFilter;
using kolma::atlas::kMaxWalkDepth;
using kolma::atlas::WalkedFile;
using kolma::atlas::WalkLimits;
using kolma::atlas::WalkStep;
using kolma::core::AtlasConfig;
namespace fs = std::filesystem;
namespace t = kolma::test;
using Paths = std::vector<std::string>;

namespace {

// A project at <tmp>/proj, with HOME pointed into the temporary directory and
// XDG_CONFIG_HOME unset, so no global git setting of the developer applies.
struct Project {
  t::TempDir tmp;
  fs::path base = tmp.path();
  fs::path root = tmp.path() / "proj";
  fs::path home = tmp.path() / "home";
  t::ScopedEnv home_env{"HOME", home.string()};
  t::ScopedEnv xdg_env{"XDG_CONFIG_HOME", std::nullopt};

  Project() {
    fs::create_directories(root);
    fs::create_directories(home);
  }

  fs::path file(std::string_view relative, std::string_view content = "") const {
    return t::write_file(root, relative, content);
  }

  Paths walk(const AtlasConfig& atlas = {}) const { return walk_at(root, atlas); }

  static Paths walk_at(const fs::path& at, const AtlasConfig& atlas = {}) {
    return t::relative_sorted(listed(FileWalker::for_project(at, atlas, {})), at);
  }

  // The walk the engine runs: links judged by the default security filter.
  Paths walk_filtered() const {
    const kolma::atlas::SecurityFilter security({}, root);
    return t::relative_sorted(listed(FileWalker::for_project(root, {}, security.read_permit())), root);
  }

  Paths walk_with(bool follow_links, bool include_hidden) const {
    FileWalker walker(root, IgnoreFilter(root, {}), 1000000, 4, follow_links, include_hidden);
    return t::relative_sorted(listed(walker), root);
  }

  static std::vector<fs::path> listed(const FileWalker& walker) {
    auto files = walker.collect_python_files();
    REQUIRE(files.has_value());
    return std::move(*files);
  }
};

}  // namespace

TEST_CASE("scanner walker: extension, hidden entries and built-in names") {
  Project p;
  for (const char* f : {"setup.py", "a.b.py", "pkg/__init__.py", "deep/er/still.py", ".py", "x.PY", "x.pyi",
                        "x.py.bak", "notes.txt", ".conf.py", ".settings/s.py", ".venv/lib.py", "venv/v.py",
                        "__pycache__/c.py", "kolma-2.py", "build/b.py", ".kolma/k.py", "x.egg-info/e.py"}) {
    p.file(f);
  }
  CHECK(p.walk() == Paths{"a.b.py", "deep/er/still.py", "pkg/__init__.py", "setup.py"});
  // With hidden entries shown, the built-in names still keep .venv and .kolma out.
  CHECK(p.walk_with(false, true) ==
        Paths{".conf.py", ".settings/s.py", "a.b.py", "deep/er/still.py", "pkg/__init__.py", "setup.py"});
}

TEST_CASE("scanner walker: size limit keeps exact-size files and measures link targets") {
  Project p;
  p.file("empty.py");
  p.file("ten.py", std::string(10, 'x'));
  p.file("eleven.py", std::string(11, 'x'));
  p.file("big.txt", std::string(20, 'x'));
  t::make_symlink(p.root, "link.py", "big.txt");
  struct Case {
    std::size_t max;
    Paths expected;
  };
  const Case cases[] = {
      {0, {"empty.py"}},
      {10, {"empty.py", "ten.py"}},
      {11, {"eleven.py", "empty.py", "ten.py"}},
      {20, {"eleven.py", "empty.py", "link.py", "ten.py"}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.max);
    AtlasConfig atlas;
    atlas.max_file_size = c.max;
    CHECK(p.walk(atlas) == c.expected);
  }
}

TEST_CASE("scanner walker: .gitignore applies only inside a git work tree") {
  struct Case {
    const char* name;
    void (*mark)(const Project&);
    Paths expected;
  };
  const Paths all{"ignored.py", "kept.py", "skipdir/x.py"};
  const Case cases[] = {
      {"no repository", [](const Project&) {}, all},
      {".git directory", [](const Project& p) { t::make_dir(p.root, ".git"); }, {"kept.py"}},
      {".git file of a linked work tree",
       [](const Project& p) { t::write_file(p.root, ".git", "gitdir: ../elsewhere\n"); },
       {"kept.py"}},
      {".jj directory", [](const Project& p) { t::make_dir(p.root, ".jj"); }, {"kept.py"}},
      {"git init",
       [](const Project& p) {
         const std::string cmd = "git init -q '" + p.root.string() + "' >/dev/null 2>&1";
         REQUIRE(std::system(cmd.c_str()) == 0);
       },
       {"kept.py"}},
      {"repository in an ancestor of the root", [](const Project& p) { t::make_dir(p.base, ".git"); },
       {"kept.py"}},
  };
  for (const Case& c : cases) {
    SUBCASE(c.name) {
      Project p;
      p.file(".gitignore", "ignored.py\nskipdir/\n");
      p.file("ignored.py");
      p.file("kept.py");
      p.file("skipdir/x.py");
      c.mark(p);
      CHECK(p.walk() == c.expected);
    }
  }
}

TEST_CASE("scanner walker: .ignore and .kolmaignore files, parents and precedence") {
  Project p;
  SUBCASE("both apply outside a work tree, each in its own directory and below") {
    p.file(".ignore", "a.py\n");
    p.file("sub/.kolmaignore", "b.py\n");
    for (const char* f : {"a.py", "b.py", "c.py", "sub/a.py", "sub/b.py"}) p.file(f);
    CHECK(p.walk() == Paths{"b.py", "c.py"});
  }
  SUBCASE(".kolmaignore beats .ignore beats .gitignore") {
    t::make_dir(p.root, ".git");
    p.file(".gitignore", "*.py\n");
    p.file(".ignore", "!keep*.py\n");
    p.file(".kolmaignore", "keep_not.py\n");
    for (const char* f : {"keep.py", "keep_not.py", "other.py"}) p.file(f);
    CHECK(p.walk() == Paths{"keep.py"});
  }
  SUBCASE("within one kind the deeper file wins") {
    p.file(".ignore", "gen_*.py\n");
    p.file("sub/.ignore", "!gen_ok.py\n");
    for (const char* f : {"gen_a.py", "sub/gen_ok.py", "sub/gen_b.py"}) p.file(f);
    CHECK(p.walk() == Paths{"sub/gen_ok.py"});
  }
  SUBCASE("a re-include admits a hidden directory") {
    p.file(".ignore", "!.tools/\n");
    p.file(".tools/t.py");
    p.file(".other/o.py");
    CHECK(p.walk() == Paths{".tools/t.py"});
  }
  SUBCASE("ignore files of the root's ancestors apply") {
    t::write_file(p.base, ".ignore", "skip_me.py\n");
    for (const char* f : {"skip_me.py", "sub/skip_me.py", "ok.py"}) p.file(f);
    CHECK(p.walk() == Paths{"ok.py"});
  }
  SUBCASE(".gitignore above the innermost work tree's top is not consulted") {
    t::make_dir(p.base, ".git");
    t::write_file(p.base, ".gitignore", "*.py\n");
    p.file("x.py");
    CHECK(p.walk().empty());
    t::make_dir(p.root, ".git");
    CHECK(p.walk() == Paths{"x.py"});
  }
}

TEST_CASE("scanner walker: .git/info/exclude and the global excludes file") {
  Project p;
  for (const char* f : {"excluded.py", "global_x.py", "global_keep.py", "plain.py"}) p.file(f);
  p.file(".gitignore", "!global_keep.py\n");
  const Paths in_repo{"global_keep.py", "plain.py"};

  SUBCASE("outside a work tree neither applies") {
    t::write_file(p.home, ".config/git/ignore", "global_*.py\n");
    CHECK(p.walk() == Paths{"excluded.py", "global_keep.py", "global_x.py", "plain.py"});
  }
  SUBCASE("exclude file and ~/.config/git/ignore") {
    p.file(".git/info/exclude", "excluded.py\n");
    t::write_file(p.home, ".config/git/ignore", "global_*.py\n");
    CHECK(p.walk() == in_repo);
  }
  SUBCASE("global file under XDG_CONFIG_HOME") {
    p.file(".git/info/exclude", "excluded.py\n");
    t::ScopedEnv xdg("XDG_CONFIG_HOME", (p.base / "xdg").string());
    t::write_file(p.base, "xdg/git/ignore", "global_*.py\n");
    t::write_file(p.home, ".config/git/ignore", "plain.py\n");  // not consulted
    CHECK(p.walk() == in_repo);
  }
  SUBCASE("global file named by core.excludesFile") {
    p.file(".git/info/exclude", "excluded.py\n");
    t::write_file(p.home, ".gitconfig", "[core]\n\texcludesFile = ~/my-excludes\n");
    t::write_file(p.home, "my-excludes", "global_*.py\n");
    t::write_file(p.home, ".config/git/ignore", "plain.py\n");  // replaced by the setting
    CHECK(p.walk() == in_repo);
  }
  SUBCASE("linked work tree: exclude file of the repository's common directory") {
    p.file(".git", "gitdir: ../repo.git/worktrees/w\n");
    t::write_file(p.base, "repo.git/worktrees/w/commondir", "../..\n");
    t::write_file(p.base, "repo.git/info/exclude", "excluded.py\n");
    t::write_file(p.home, ".config/git/ignore", "global_*.py\n");
    CHECK(p.walk() == in_repo);
  }
}

TEST_CASE("scanner walker: symbolic links") {
  Project p;
  p.file("real.txt", "x");
  p.file("pkg/m.py");
  t::write_file(p.base, "outside/secret.py", "TOKEN = 1\n");
  t::make_symlink(p.root, "link_file.py", "real.txt");
  t::make_symlink(p.root, "abs_link.py", p.root / "pkg/m.py");
  t::make_symlink(p.root, "dangling.py", "missing.py");
  t::make_symlink(p.root, "rel_back.py", "../proj/real.txt");
  t::make_symlink(p.root, "alias", "pkg/m.py");              // the link's own name counts
  t::make_symlink(p.root, "linkdir", "pkg");                 // not entered
  t::make_symlink(p.root, "loop", ".");                      // not entered
  t::make_symlink(p.root, "dir_named.py", "pkg");            // names a directory
  t::make_symlink(p.root, "outside.py", p.base / "outside/secret.py");
  t::make_symlink(p.root, "outside_dangling.py", p.base / "outside/gone.py");
  t::make_symlink(p.root, "self.py", "self.py");             // a loop: cannot be resolved
  t::make_symlink(p.root, "outdir", p.base / "outside");
  const Paths listed{"abs_link.py", "dangling.py", "link_file.py", "pkg/m.py", "rel_back.py"};

  CHECK(p.walk() == listed);

  SUBCASE("links are judged by the security filter where they lead, even before the target exists") {
    p.file(".env", "API_KEY=x\n");
    p.file("id_rsa", "KEY\n");
    p.file("secrets/prod.py", "TOKEN = 1\n");
    t::make_symlink(p.root, "env_settings.py", ".env");
    t::make_symlink(p.root, "key.py", "id_rsa");
    t::make_symlink(p.root, "prod_alias.py", "secrets/prod.py");
    t::make_symlink(p.root, "abs_env.py", p.root / ".env");
    t::make_symlink(p.root, "later.py", ".env.local");         // dangling: the file a user adds later
    t::make_symlink(p.root, "via_dir.py", "pkg/../secrets/prod.py");
    // The walk judges where links lead; the names it lists are the caller's to judge.
    CHECK(p.walk_filtered() ==
          Paths{"abs_link.py", "dangling.py", "link_file.py", "pkg/m.py", "rel_back.py", "secrets/prod.py"});
    // Without a filter only the root bounds them.
    CHECK(p.walk() == Paths{"abs_env.py", "abs_link.py", "dangling.py", "env_settings.py", "key.py", "later.py",
                            "link_file.py", "pkg/m.py", "prod_alias.py", "rel_back.py", "secrets/prod.py",
                            "via_dir.py"});
  }

  SUBCASE("an ignore file that is a link is read only where the filter allows") {
    p.file("app.py");
    p.file(".env", "app.py\n");  // read as rules, it would hide app.py
    p.file("conf/ignored", "link_file.py\n");
    t::write_file(p.base, "outside/rules", "m.py\n");
    t::make_symlink(p.root, ".kolmaignore", ".env");
    t::make_symlink(p.root, ".ignore", "conf/ignored");  // allowed: followed
    t::make_symlink(p.root, "pkg/.ignore", p.base / "outside/rules");
    CHECK(p.walk_filtered() == Paths{"abs_link.py", "app.py", "dangling.py", "pkg/m.py", "rel_back.py"});
  }

  SUBCASE("following links enters linked directories, but no loop and nothing outside the root") {
    Paths expected = listed;
    expected.push_back("linkdir/m.py");
    expected.push_back("dir_named.py/m.py");
    std::sort(expected.begin(), expected.end());
    CHECK(p.walk_with(true, false) == expected);
  }
}

TEST_CASE("scanner walker: a root below built-in directory names is still walked") {
  t::TempDir tmp;
  t::ScopedEnv home("HOME", (tmp.path() / "home").string());
  for (const char* root_rel : {"build/app", "env/project"}) {
    CAPTURE(root_rel);
    const fs::path root = tmp.path() / root_rel;
    t::write_file(root, "a.py");
    t::write_file(root, "venv/x.py");
    CHECK(Project::walk_at(root) == Paths{"a.py"});
  }
}

TEST_CASE("scanner walker: configured patterns and .kolmaignore globs filter the walk") {
  Project p;
  for (const char* f : {"api_pb2.py", "tests/t.py", "pkg/my_tests.py", "keep.py", "gen/out.py"}) p.file(f);
  // The root's .kolmaignore is read twice: as gitignore rules by the walker
  // and as globs by the filter. Only the glob reading, where `*` crosses `/`,
  // matches this line against gen/out.py.
  p.file(".kolmaignore", "*gen*out.py\n");
  AtlasConfig atlas;
  atlas.ignore_patterns = {"*_pb2.py", "*tests*"};
  CHECK(p.walk(atlas) == Paths{"keep.py"});
}

TEST_CASE("scanner walker: the visitor form agrees with the list and can stop") {
  Project p;
  for (const char* f : {"a/x.py", "a/y.py", "a/sub/w.py", "b/z.py", "c.py"}) p.file(f, "pass\n");
  t::make_symlink(p.root, "dangling.py", "missing.py");
  const FileWalker walker = FileWalker::for_project(p.root, AtlasConfig{}, {});
  const std::vector<fs::path> all = Project::listed(walker);
  REQUIRE(all.size() == 6);

  // Depth first: the files below one directory come together.
  std::vector<std::size_t> in_a;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].parent_path().filename() == "a" || all[i].parent_path().filename() == "sub") in_a.push_back(i);
  }
  REQUIRE(in_a.size() == 3);
  CHECK(in_a.back() - in_a.front() == 2);

  std::vector<WalkedFile> seen;
  CHECK(walker.visit_python_files([&](const WalkedFile& f) {
    seen.push_back(f);
    return seen.size() == 2 ? WalkStep::Stop : WalkStep::Continue;
  }));
  REQUIRE(seen.size() == 2);
  CHECK(seen[0].path == all[0]);
  CHECK(seen[1].path == all[1]);

  std::size_t visited = 0;
  CHECK(walker.visit_python_files([&](const WalkedFile& f) {
    ++visited;
    if (f.path.filename() == "dangling.py") {
      CHECK_FALSE(f.size.has_value());
    } else {
      CHECK(f.size == 5u);
      CHECK(f.modified_secs.has_value());
    }
    return WalkStep::Continue;
  }));
  CHECK(visited == 6);

  // Limits spent before the first entry end the walk there, cut short.
  std::size_t past_deadline = 0;
  WalkLimits spent("while walking", WalkLimits::Clock::now() - std::chrono::seconds(1));
  CHECK(walker.visit_python_files(
      [&](const WalkedFile&) {
        ++past_deadline;
        return WalkStep::Continue;
      },
      &spent));
  CHECK(past_deadline == 0);
  CHECK(spent.out_of_time());
}

TEST_CASE("scanner walker: a missing root or an unreadable directory loses only what it holds") {
  Project p;
  CHECK(Project::walk_at(p.base / "does-not-exist").empty());
  if (::geteuid() == 0) return;  // permissions do not bind root
  p.file("ok.py");
  p.file("locked/x.py");
  ::chmod((p.root / "locked").c_str(), 0);
  CHECK(p.walk() == Paths{"ok.py"});
  ::chmod((p.root / "locked").c_str(), 0755);
}

namespace {

// `levels` directories nested one in the next below `root`, `d/d/...`, each
// holding m.py and excluded.py, which a .kolmaignore beside it excludes.
void nest(const fs::path& root, std::size_t levels) {
  std::string rel;
  for (std::size_t level = 1; level <= levels; ++level) {
    rel += "d/";
    t::write_file(root, rel + "m.py");
    t::write_file(root, rel + "excluded.py");
    t::write_file(root, rel + ".kolmaignore", "excluded.py\n");
  }
}

// Runs `body` in a forked child that holds only its standard streams and
// the pipe back (descriptor 3); returns what `body` returned. The child may
// give up with `_exit` (a status other than 0) where it cannot set itself up.
std::string in_child(const std::function<std::string()>& body) {
  int out[2];
  REQUIRE(::pipe(out) == 0);
  const pid_t pid = ::fork();
  REQUIRE(pid >= 0);
  if (pid == 0) {
    if (::dup2(out[1], 3) != 3 || ::close_range(4, ~0U, 0) != 0) ::_exit(2);
    const std::string text = body();
    if (::write(3, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  REQUIRE(::waitpid(pid, &status, 0) == pid);
  REQUIRE(WIFEXITED(status));
  REQUIRE(WEXITSTATUS(status) == 0);
  return text;
}

// Runs `body` in a child under a descriptor limit that leaves `spare` free;
// returns the limit and what `body` returned.
std::pair<rlim_t, std::string> with_spare_descriptors(int spare, const std::function<std::string()>& body) {
  const std::string text = in_child([&] {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(4 + spare);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    return std::to_string(limit.rlim_cur) + "\n" + body();
  });
  const std::size_t nl = text.find('\n');
  REQUIRE(nl != std::string::npos);
  return {static_cast<rlim_t>(std::stoull(text.substr(0, nl))), text.substr(nl + 1)};
}

}  // namespace

TEST_CASE("scanner walker: no directory deeper than the bound is entered, the first past it reported once") {
  Project p;
  nest(p.root, kMaxWalkDepth + 2);
  std::vector<std::pair<fs::path, std::string>> reported;
  std::vector<fs::path> files;
  const FileWalker walker = FileWalker::for_project(p.root, AtlasConfig{}, {});
  for (int walk = 0; walk < 2; ++walk) {
    CAPTURE(walk);
    reported.clear();
    files.clear();
    REQUIRE(walker.visit_python_files(
        [&](const WalkedFile& f) {
          files.push_back(f.path);
          return WalkStep::Continue;
        },
        {}, [&](const fs::path& dir, std::string_view reason) { reported.emplace_back(dir, reason); }));
    // Levels 1 to 128: their m.py, none of their excluded.py.
    CHECK(files.size() == kMaxWalkDepth);
    for (const fs::path& f : files) CHECK(f.filename() == "m.py");
    fs::path too_deep = p.root;
    for (std::size_t level = 0; level <= kMaxWalkDepth; ++level) too_deep /= "d";
    REQUIRE(reported.size() == 1);
    CHECK(reported[0].first == too_deep);
    CHECK(reported[0].second == "nested more than 128 directories below the project root, not walked");
  }
}

TEST_CASE("scanner walker: a directory with a built-in name is passed over whole, never entered") {
  // A directory too deep to walk is reported the moment the walk reaches it,
  // so a chain of them below a name shows whether the walk went in.
  const auto reported_below = [](std::string_view top) {
    Project p;
    p.file("app.py");
    nest(p.root / top, kMaxWalkDepth + 1);
    std::vector<fs::path> reported;
    Paths files;
    REQUIRE(FileWalker::for_project(p.root, AtlasConfig{}, {})
                .visit_python_files(
                    [&](const WalkedFile& f) {
                      files.push_back(f.path.lexically_relative(p.root).generic_string());
                      return WalkStep::Continue;
                    },
                    {}, [&](const fs::path& dir, std::string_view) { reported.push_back(dir); }));
    return std::pair(files, reported.size());
  };
  for (const std::string name : {"venv", "env", "virtualenv", "__pycache__", "pkg.egg-info", "dist", "build", "eggs",
                           "node_modules", "kolma-3", "site-packages", "lib/python3.11/site-packages"}) {
    CAPTURE(name);
    CHECK(reported_below(name) == std::pair(Paths{"app.py"}, std::size_t{0}));
  }
  // The same chain below an ordinary name is walked down to the bound.
  const auto [files, reported] = reported_below("lib");
  CHECK(files.size() == kMaxWalkDepth);
  CHECK(reported == 1);
}

TEST_CASE("scanner walker: out of descriptors, the walk fails naming the limit and lists no excluded file") {
  Project p;
  nest(p.root, 40);
  // However few descriptors are left, and so wherever the walk runs out (a
  // directory, an ignore file, the root), the answer is the same failure.
  for (int spare = 0; spare <= 12; ++spare) {
    CAPTURE(spare);
    const auto [limit, outcome] = with_spare_descriptors(spare, [&] {
      auto files = FileWalker::for_project(p.root, AtlasConfig{}, {}).collect_python_files();
      if (!files) return files.error().message();
      std::string listed = "listed:";
      for (const fs::path& f : *files) listed += " " + f.lexically_relative(p.root).string();
      return listed;
    });
    CHECK(outcome.starts_with("Failed to walk directory '" + p.root.string()));
    CHECK(outcome.ends_with("': Too many open files (os error 24): the process may hold at most " +
                            std::to_string(limit) +
                            " open files (RLIMIT_NOFILE); the walk needs one per directory level, up to 128"));
  }
}

namespace {

constexpr uid_t kNobody = 65534;

// Runs `body` in a child that mode bits bind: the superuser reads any file
// whatever its mode, so a child of the superuser becomes nobody first.
std::string where_modes_bind(const std::function<std::string()>& body) {
  return in_child([&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(3);
    }
    return body();
  });
}

// The lines sorted, each ended: the walk order is the file system's.
std::string sorted_text(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// What the walk of `root` lists and reports, a line each.
std::string walk_outcome(const fs::path& root) {
  std::vector<std::string> lines;
  auto walked = FileWalker::for_project(root, AtlasConfig{}, {}).visit_python_files(
      [&](const WalkedFile& f) {
        lines.push_back("file " + f.path.lexically_relative(root).string());
        return WalkStep::Continue;
      },
      {},
      [&](const fs::path& dir, std::string_view reason) {
        lines.push_back("not walked " + dir.string() + ": " + std::string(reason));
      });
  if (!walked) lines.push_back("failed: " + walked.error().message());
  return sorted_text(std::move(lines));
}

}  // namespace

TEST_CASE("scanner walker: an unreadable ignore file above the root is passed over, inside it fails closed") {
  struct Case {
    const char* name;
    // Below the base; the project is proj/, holding app.py and excluded.py.
    std::vector<std::pair<const char*, const char*>> files;
    const char* locked;  // below the base: what the walk cannot read
    Paths listed;
    // Below the base: the directory left out, and the file its report names
    // (none: the fault is the directory's).
    const char* left_out = nullptr;
    const char* named = nullptr;
    mode_t mode = 0;  // the locked entry's
    // Below the base: links to make, and what each leads to.
    std::vector<std::pair<const char*, const char*>> links = {};
  };
  const Paths app{"app.py"};
  const Case cases[] = {
      // Above the root: only the unreadable file is passed over; the rules
      // beside it still apply, and so does the work tree its marker marks.
      {".ignore", {{".ignore", "*.py\n"}, {".kolmaignore", "excluded.py\n"}}, ".ignore", app},
      {".kolmaignore", {{".kolmaignore", "*.py\n"}, {".ignore", "excluded.py\n"}}, ".kolmaignore", app},
      {"work tree's .gitignore",
       {{".git/info/exclude", "excluded.py\n"}, {".gitignore", "*.py\n"}},
       ".gitignore",
       app},
      {"work tree's info/exclude",
       {{".git/info/exclude", "*.py\n"}, {".gitignore", "excluded.py\n"}},
       ".git/info/exclude",
       app},
      {".git directory that cannot be entered",
       {{".git/info/exclude", "*.py\n"}, {".gitignore", "excluded.py\n"}},
       ".git",
       app},
      {"gitdir pointer",
       {{".git", "gitdir: repo.git\n"}, {"repo.git/info/exclude", "*.py\n"}, {".gitignore", "excluded.py\n"}},
       ".git",
       app},
      {"commondir of a linked work tree",
       {{".git", "gitdir: repo.git/worktrees/w\n"},
        {"repo.git/worktrees/w/commondir", "../..\n"},
        {"repo.git/info/exclude", "*.py\n"},
        {".gitignore", "excluded.py\n"}},
       "repo.git/worktrees/w/commondir",
       app},
      // Another user's marker leading into their private directory marks no
      // work tree: its `.gitignore` beside it says nothing.
      {.name = ".git link into a directory that cannot be entered",
       .files = {{"private/repo/info/exclude", "*.py\n"}, {".gitignore", "excluded.py\n"}},
       .locked = "private",
       .listed = {"app.py", "excluded.py"},
       .links = {{".git", "private/repo"}}},
      {.name = ".jj link into a directory that cannot be entered",
       .files = {{"private/repo/.keep", ""}, {".gitignore", "excluded.py\n"}},
       .locked = "private",
       .listed = {"app.py", "excluded.py"},
       .links = {{".jj", "private/repo"}}},
      // Inside the project: the directory is left out, its report naming the file.
      {"the root's .kolmaignore", {{"proj/.kolmaignore", ""}}, "proj/.kolmaignore", {}, "proj", "proj/.kolmaignore"},
      {"the root's .ignore", {{"proj/.ignore", ""}}, "proj/.ignore", {}, "proj", "proj/.ignore"},
      {"the root's .git that cannot be entered",
       {{"proj/.git/info/exclude", ""}},
       "proj/.git",
       {},
       "proj",
       "proj/.git/info/exclude"},
      {.name = "the root's .git link into a directory that cannot be entered",
       .files = {{"private/repo/info/exclude", ""}},
       .locked = "private",
       .listed = {},
       .left_out = "proj",
       .named = "proj/.git",
       .links = {{"proj/.git", "private/repo"}}},
      {"a subdirectory's .gitignore",
       {{"proj/.git/info/exclude", "excluded.py\n"}, {"proj/sub/.gitignore", ""}, {"proj/sub/x.py", ""}},
       "proj/sub/.gitignore",
       app,
       "proj/sub",
       "proj/sub/.gitignore"},
      {"a subdirectory's gitdir pointer",
       {{"proj/.ignore", "excluded.py\n"}, {"proj/sub/.git", "gitdir: elsewhere\n"}, {"proj/sub/x.py", ""}},
       "proj/sub/.git",
       app,
       "proj/sub",
       "proj/sub/.git"},
      // Listed but not searchable (as `chmod -R 644` leaves it): no ignore
      // file can be looked up, and none is blamed.
      {"a root that cannot be searched", {{"proj/.kolmaignore", ""}}, "proj", {}, "proj", nullptr, 0644},
      {"a subdirectory that cannot be searched",
       {{"proj/.ignore", "excluded.py\n"}, {"proj/sub/.ignore", ""}, {"proj/sub/x.py", ""}},
       "proj/sub",
       app,
       "proj/sub",
       nullptr,
       0644},
  };
  for (const Case& c : cases) {
    SUBCASE(c.name) {
      Project p;
      p.file("app.py");
      p.file("excluded.py");
      for (const auto& [path, text] : c.files) t::write_file(p.base, path, text);
      for (const auto& [path, target] : c.links) t::make_symlink(p.base, path, p.base / target);
      const fs::path locked = p.base / c.locked;
      const bool is_dir = fs::is_directory(locked);
      REQUIRE(::chmod(p.base.c_str(), 0755) == 0);
      REQUIRE(::chmod(locked.c_str(), c.mode) == 0);
      const std::string outcome = where_modes_bind([&] { return walk_outcome(p.root); });
      ::chmod(locked.c_str(), is_dir ? 0755 : 0644);

      std::vector<std::string> lines;
      for (const std::string& f : c.listed) lines.push_back("file " + f);
      if (c.left_out != nullptr) {
        const std::string named =
            c.named != nullptr ? "cannot read ignore file '" + (p.base / c.named).string() + "': " : "";
        lines.push_back("not walked " + (p.base / c.left_out).string() + ": " + named +
                        "Permission denied (os error 13)");
      }
      CHECK(outcome == sorted_text(std::move(lines)));
    }
  }
}

TEST_CASE("scanner walker: limits spent inside one ignore file cut the walk short, never fail it closed") {
  Project p;
  p.file("a.py");
  p.file("sub/b.py");
  // Tens of thousands of rules: far longer to parse than the deadline below.
  std::string rules;
  for (int i = 0; i < 40000; ++i) rules += "generated-" + std::to_string(i) + "/build/output-*.tmp\n";
  t::write_file(p.root, "sub/.ignore", rules);
  const FileWalker walker = FileWalker::for_project(p.root, AtlasConfig{}, {});

  SUBCASE("a walk") {
    WalkLimits limits("while walking", WalkLimits::Clock::now() + std::chrono::milliseconds(2));
    std::vector<std::string> reported;
    std::vector<fs::path> seen;
    REQUIRE(walker.visit_python_files(
        [&](const WalkedFile& f) {
          seen.push_back(f.path);
          return WalkStep::Continue;
        },
        &limits, [&](const fs::path& dir, std::string_view) { reported.push_back(dir.string()); }));
    CHECK(limits.out_of_time());
    CHECK(reported.empty());
    CHECK(std::find(seen.begin(), seen.end(), p.root / "sub" / "b.py") == seen.end());
  }
  SUBCASE("one chain") {
    auto root = kolma::atlas::root_ignores(p.root, nullptr);
    REQUIRE(root);
    WalkLimits limits("while walking", WalkLimits::Clock::now() + std::chrono::milliseconds(2));
    auto chain = kolma::atlas::IgnoreStack::for_child(*root, p.root / "sub", AT_FDCWD, nullptr, &limits);
    REQUIRE_FALSE(chain);
    CHECK(chain.error().cut_short);
    CHECK_FALSE(chain.error().file.has_value());
    // Without limits the same file is read whole, its rules known.
    CHECK(kolma::atlas::IgnoreStack::for_child(*root, p.root / "sub", AT_FDCWD, nullptr));
  }
}
