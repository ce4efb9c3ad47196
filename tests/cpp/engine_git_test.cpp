/*
 * Tests the git helpers: cleaning git's output into one printable line or a commit and branch
 * pair, reading HEAD of a real repository when git is installed, and locating a git executable.
 * Executable lookup must reject any candidate lying inside the project, whether reached through an
 * absolute, relative, empty or linked PATH entry. PathOverride changes PATH for one test and
 * restores or unsets it afterwards. plant_fake_git writes a git script that would create a PWNED
 * marker in the project, so that marker's absence shows no planted script ran.
 */
#include <doctest/doctest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "atlas/git.hpp"
#include "engine_fixture.hpp"

using namespace kolma::atlas;
namespace fs = std::filesystem;

namespace {

// Sets PATH for one test and puts the old value back.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Tells an unset PATH apart from an empty one, so the destructor can restore the exact earlier
  // state.
  bool had_ = false;
  std::string old_;
};

// The real-repository test returns early, without failing, when no git can be run.
bool git_available() { return std::system("git --version >/dev/null 2>&1") == 0; }

void plant_fake_git(const engine_test::TempProject& project, const std::string& rel_dir) {
  fs::path script = project.write(rel_dir + "/git", "#!/bin/sh\ntouch \"" + (project.root() / "PWNED").string() +
                                                        "\"\necho 0123456789abcdef\n");
  ::chmod(script.c_str(), 0755);
}

}  // namespace

TEST_CASE("engine git: output text must be one printable line") {
  // Surrounding whitespace, carriage returns included, is trimmed. Blank output, a second line and
  // control characters give no value, while bytes above ASCII are kept.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"abc123\n", "abc123"},
      {"  main \r\n", "main"},
      {"HEAD\n", "HEAD"},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"one\ntwo\n", std::nullopt},
      {"bell\x07", std::nullopt},
      {"esc\x1b[31m", std::nullopt},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [raw, expected] : cases) {
    CAPTURE(raw);
    CHECK(git_output_text(raw) == expected);
  }
}

TEST_CASE("engine git: HEAD's answer is two printable lines, commit then branch") {
  // Exactly two lines are required, with an optional final newline and carriage returns allowed. A
  // missing, empty or extra line, or a control character in either line, rejects both values.
  const std::pair<const char*, std::optional<std::pair<std::string, std::string>>> cases[] = {
      {"0123abcd\nmain\n", std::pair{"0123abcd", "main"}},
      {"0123abcd\r\nHEAD\r\n", std::pair{"0123abcd", "HEAD"}},
      {"0123abcd\nmain", std::pair{"0123abcd", "main"}},
      {"0123abcd\n", std::nullopt},
      {"0123abcd", std::nullopt},
      {"HEAD\n", std::nullopt},  // what a repository without a commit prints before it fails
      {"\nmain\n", std::nullopt},
      {"0123abcd\nmain\nextra\n", std::nullopt},
      {"0123abcd\nma\x1b[31min\n", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) {
    CAPTURE(raw);
    const GitHead head = git_head_text(raw);
    // Commit and branch are expected to be present or absent together.
    CHECK(head.commit.has_value() == expected.has_value());
    CHECK(head.branch.has_value() == expected.has_value());
    if (expected && head.commit && head.branch) {
      CHECK(*head.commit == expected->first);
      CHECK(*head.branch == expected->second);
    }
  }
}

TEST_CASE("engine git: commit and branch of a repository, none outside one") {
  if (!git_available()) return;
  engine_test::TempProject outside;
  // Outside a repository, head() still succeeds and just reports neither value.
  const GitHead none = GitQueries(outside.root()).head().value();
  CHECK_FALSE(none.commit.has_value());
  CHECK_FALSE(none.branch.has_value());

  engine_test::TempProject repo;
  const std::string dir = repo.root().string();
  // "-b trunk" fixes the branch name the check below expects, whatever git's default branch is.
  REQUIRE(std::system(("git -C '" + dir + "' init -q -b trunk && git -C '" + dir +
                       "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m init")
                          .c_str()) == 0);
  const fs::path cwd_before = fs::current_path();
  GitQueries git(repo.root());
  const GitHead head = git.head().value();
  REQUIRE(head.commit.has_value());
  CHECK(head.commit->size() == 40);
  CHECK(head.branch == std::optional<std::string>("trunk"));
  // Querying git must not change the process's working directory.
  CHECK(fs::current_path() == cwd_before);

  // Asked once a call: a commit made since is the next call's to see.
  REQUIRE(std::system(("git -C '" + dir + "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m next").c_str()) ==
          0);
  // The GitQueries object already used still reports the old commit, while a new one sees the new
  // commit.
  CHECK(git.head().value().commit == head.commit);
  const GitHead next = GitQueries(repo.root()).head().value();
  REQUIRE(next.commit.has_value());
  CHECK(*next.commit != *head.commit);
}

TEST_CASE("engine git: a git program inside the project is never run") {
  engine_test::TempProject project;
  plant_fake_git(project, "bin");
  plant_fake_git(project, ".");

  SUBCASE("absolute PATH entry inside the project") {
    // If a git is found at all, it must lie outside the project, even though the project's bin
    // comes first in PATH.
    PathOverride path((project.root() / "bin").string() + ":/usr/bin:/bin");
    auto found = find_git_executable(project.root());
    if (found) CHECK(found->string().find(project.root().string()) == std::string::npos);
    // head() is called so that the planted script would run, and leave the marker, if it were
    // chosen.
    GitQueries(project.root()).head();
  }
  // With the project as working directory, "bin", "." and the empty entry all point into it, and
  // no other entry holds git, so nothing is found.
  SUBCASE("relative and empty PATH entries, resolved from the project as working directory") {
    PathOverride path(std::string("bin:.::/nonexistent"));
    const fs::path cwd = fs::current_path();
    fs::current_path(project.root());
    CHECK_FALSE(find_git_executable(project.root()).has_value());
    CHECK_FALSE(GitQueries(project.root()).head().value().commit.has_value());
    // CHECK_FALSE does not abort, so the working directory is put back even when a check fails.
    fs::current_path(cwd);
  }
  SUBCASE("a PATH entry that links into the project") {
    engine_test::TempProject elsewhere;
    // The PATH entry lies outside the project but links into its bin, so it is rejected after
    // resolution.
    fs::create_directory_symlink(project.root() / "bin", elsewhere.root() / "linked");
    PathOverride path((elsewhere.root() / "linked").string());
    CHECK_FALSE(find_git_executable(project.root()).has_value());
    GitQueries(project.root()).head();
  }
  // Runs after each subcase; the marker must never exist.
  CHECK_FALSE(fs::exists(project.root() / "PWNED"));
}
