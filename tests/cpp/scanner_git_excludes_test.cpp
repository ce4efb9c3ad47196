/*
 * Tests two readers of git's global ignore setting. One parses git configuration text and returns
 * the value of core.excludesFile. The other finds the global excludes file from HOME,
 * XDG_CONFIG_HOME and the configuration files under them. The first works on text alone, while the
 * second reads the environment and the disk, so each subcase sets HOME and XDG_CONFIG_HOME through
 * scoped overrides that end with it.
 */
#include <doctest/doctest.h>

#include "atlas/scanner/git_excludes.hpp"
#include "scanner_fixture.hpp"

using kolma::atlas::git_config_excludes_file;
using kolma::atlas::global_git_excludes_file;
namespace fs = std::filesystem;
namespace t = kolma::test;

TEST_CASE("scanner git config: core.excludesFile is read as git reads it") {
  struct Case {
    const char* config;
    std::optional<std::string> expected;
  };
  // Section and key names match whatever their case, and a later core section overrides an earlier
  // one. Quotes and backslash escapes are decoded, and a trailing backslash joins the next line. A
  // subsection, another section or a commented-out line yields nothing.
  const Case cases[] = {
      {"[core]\n\texcludesFile = ~/.gitignore_global\n", "~/.gitignore_global"},
      {"[Core]\nEXCLUDESFILE=\"/a b/x\" # comment\n", "/a b/x"},
      {"[core] excludesfile = /same-line ; comment", "/same-line"},
      {"[core]\nexcludesfile = /a\n[user]\nname = x\n[core]\nexcludesfile = /b\n", "/b"},
      {"[core]\nexcludesfile = \"a\\\\b\\\"c\"\n", "a\\b\"c"},
      {"[core]\nexcludesfile = /long\\\n/path\n", "/long/path"},
      {"[core \"sub\"]\nexcludesfile = /no\n", std::nullopt},
      {"[core.sub]\nexcludesfile = /no\n", std::nullopt},
      {"[user]\nexcludesfile = /no\n", std::nullopt},
      {"# [core]\n; excludesfile = /no\n", std::nullopt},
  };
  for (const Case& c : cases) {
    CAPTURE(c.config);
    CHECK(git_config_excludes_file(c.config) == c.expected);
  }
}

TEST_CASE("scanner git config: where the global excludes file is looked for") {
  t::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path xdg = tmp.path() / "xdg";
  fs::create_directories(home);
  fs::create_directories(xdg);
  // HOME points into the temporary directory, so no real user's configuration is read.
  t::ScopedEnv home_env("HOME", home.string());

  SUBCASE("without settings: git/ignore under ~/.config, or under XDG_CONFIG_HOME when set") {
    {
      t::ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
      CHECK(global_git_excludes_file() == home / ".config" / "git" / "ignore");
    }
    {
      // An empty XDG_CONFIG_HOME counts as unset, so the lookup falls back to HOME.
      t::ScopedEnv x("XDG_CONFIG_HOME", "");
      CHECK(global_git_excludes_file() == home / ".config" / "git" / "ignore");
    }
    t::ScopedEnv x("XDG_CONFIG_HOME", xdg.string());
    CHECK(global_git_excludes_file() == xdg / "git" / "ignore");
  }
  SUBCASE("core.excludesFile of ~/.gitconfig wins over the XDG configuration, with ~ expanded") {
    t::ScopedEnv x("XDG_CONFIG_HOME", xdg.string());
    t::write_file(xdg, "git/config", "[core]\n  excludesfile = /from/xdg\n");
    CHECK(global_git_excludes_file() == fs::path("/from/xdg"));
    // Once ~/.gitconfig names a file, its value replaces the XDG config's, and its leading ~
    // expands to HOME.
    t::write_file(home, ".gitconfig", "[core]\n  excludesfile = ~/my-ignore\n");
    CHECK(global_git_excludes_file() == home / "my-ignore");
  }
  SUBCASE("no HOME and no XDG_CONFIG_HOME: nowhere to look") {
    t::ScopedEnv h("HOME", std::nullopt);
    t::ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    CHECK(global_git_excludes_file() == std::nullopt);
  }
}
