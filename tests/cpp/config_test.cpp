/*
 * These tests check how a project's settings are loaded. Each case builds a project root in a
 * temporary directory, lays out `.kolma` and `config.toml` in some way (or links to them), and
 * inspects the Config that load_project_config returns. Keys the file sets replace defaults field
 * by field. Any fault in the file makes the loader return the whole default Config, not a partial
 * merge. Faults covered here include a wrong type, a duplicate key, bad syntax, non-UTF-8 bytes,
 * an out-of-range number and too many bytes. Linked files are read only when they lie inside the
 * project and pass the built-in file filter.
 */
#include <doctest/doctest.h>

#include <functional>

#include "atlas/project_config.hpp"
#include "core/config.hpp"
#include "core/settings_file.hpp"
#include "scanner_fixture.hpp"

using kolma::core::AtlasConfig;
using kolma::core::Config;
namespace fs = std::filesystem;
namespace t = kolma::test;

namespace {

// The four layouts: no `.kolma` at all, an empty `.kolma`, a written `config.toml`, and a
// directory in the place of `config.toml`.
enum class Setup { NoKolmaDir, NoConfigFile, File, ConfigIsDirectory };

// `content` is used only for Setup::File; `check` receives the loaded Config.
struct Case {
  const char* name;
  Setup setup;
  std::string content;
  std::function<void(const Config&)> check;
};

// The whole configuration must be the default, not merely the key at fault.
void all_default(const Config& c) { CHECK(c == Config{}); }

// `text` followed by a comment that brings it to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // "#" starts a TOML comment, so the padding 'x' bytes change no setting. resize also cuts when
  // `size` is smaller than the text: padded("a\n", 5) gives "a\n#xx".
  text += "#";
  text.resize(size, 'x');
  return text;
}

}  // namespace

// Pins the built-in values that the fallback cases compare against, such as eight denied file
// patterns and an index age limit of 0.
TEST_CASE("config defaults") {
  const Config c;
  CHECK(c.atlas.ignore_patterns == std::vector<std::string>{"__pycache__", ".venv", "venv", "node_modules", ".git",
                                                            ".tox", ".pytest_cache", ".mypy_cache", "*.egg-info"});
  CHECK(c.atlas.max_file_size == 1000000);
  CHECK(c.atlas.parallel_workers == 4);
  CHECK(c.atlas.db_filename == "atlas.sqlite");
  CHECK(c.atlas.auto_scan_on_first_search);
  CHECK(c.security.denied_file_patterns.size() == 8);
  CHECK_FALSE(c.security.strict_mode);
  CHECK(c.logging.level == "info");
  CHECK_FALSE(c.firewall.allowed_deps_file.has_value());
  CHECK(c.firewall.typosquat_threshold == 0.8);
  CHECK(c.governance.critical_paths.empty());
  CHECK(c.governance.min_artifacts_per_critical_path == 1);
  CHECK(c.governance.max_index_age_seconds == 0);
}

TEST_CASE("config load: file contents and fallback to the complete default") {
  const Case cases[] = {
      {"no .kolma directory", Setup::NoKolmaDir, "", all_default},
      {"no config.toml", Setup::NoConfigFile, "", all_default},
      {"empty file", Setup::File, "", all_default},
      {"comments only", Setup::File, "# nothing here\n\n# still nothing\n", all_default},
      {"config.toml is a directory", Setup::ConfigIsDirectory, "", all_default},
      {"one key keeps the others' defaults", Setup::File, "[atlas]\nmax_file_size = 2000000\n",
       [](const Config& c) {
         // Only max_file_size changes; the untouched atlas keys and the whole security section
         // keep their defaults.
         CHECK(c.atlas.max_file_size == 2000000);
         CHECK(c.atlas.ignore_patterns == AtlasConfig{}.ignore_patterns);
         CHECK(c.security == Config{}.security);
       }},
      {"empty list stays empty", Setup::File, "[atlas]\nignore_patterns = []\n",
       [](const Config& c) { CHECK(c.atlas.ignore_patterns.empty()); }},
      {"every section read", Setup::File,
       "[atlas]\nignore_patterns = [\"b\", \"a\"]\nparallel_workers = 0\ndb_filename = \"\"\n"
       "auto_scan_on_first_search = false\n"
       "[security]\nstrict_mode = true\nallowed_extensions = [\"py\"]\n"
       "[logging]\nlevel = \"debug\"\n"
       "[firewall]\nallowed_deps_file = \"deps/allowed.txt\"\ntyposquat_threshold = 1\n"
       "[governance]\ncritical_paths = [\"api\"]\nmax_index_age_seconds = 9223372036854775807\n",
       [](const Config& c) {
         CHECK(c.atlas.ignore_patterns == std::vector<std::string>{"b", "a"});
         // Zero workers and an empty database name are accepted as written, with no range check.
         CHECK(c.atlas.parallel_workers == 0);
         CHECK(c.atlas.db_filename.empty());
         CHECK_FALSE(c.atlas.auto_scan_on_first_search);
         CHECK(c.security.strict_mode);
         CHECK(c.security.allowed_extensions == std::vector<std::string>{"py"});
         CHECK(c.security.denied_extensions == Config{}.security.denied_extensions);
         CHECK(c.logging.level == "debug");
         CHECK(c.firewall.allowed_deps_file == fs::path("deps/allowed.txt"));
         // The integer 1 is read into the float field as 1.0.
         CHECK(c.firewall.typosquat_threshold == 1.0);
         CHECK(c.governance.critical_paths == std::vector<std::string>{"api"});
         // The signed 64-bit maximum fits; the uint64 maximum in a later case is past what a TOML
         // integer can hold, so that file falls back to the default.
         CHECK(c.governance.max_index_age_seconds == 9223372036854775807ull);
       }},
      {"size fields hold 64-bit values", Setup::File, "[atlas]\nmax_file_size = 5000000000\n",
       [](const Config& c) { CHECK(c.atlas.max_file_size == 5000000000ull); }},
      {"unknown sections and keys ignored, capitalised names unknown", Setup::File,
       "[extra]\nx = 1\n[Atlas]\nmax_file_size = \"not read\"\n[atlas]\nnew_key = [1, \"x\"]\nmax_file_size = 7\n",
       [](const Config& c) { CHECK(c.atlas.max_file_size == 7); }},
      {"negative size", Setup::File, "[atlas]\nmax_file_size = -1\n[security]\nstrict_mode = true\n", all_default},
      {"string for a bool discards valid sections too", Setup::File,
       "[atlas]\nmax_file_size = 5\n[security]\nstrict_mode = \"yes\"\n", all_default},
      {"float for a size", Setup::File, "[atlas]\nmax_file_size = 1.5\n", all_default},
      {"integer for a bool", Setup::File, "[atlas]\nincremental = 1\n", all_default},
      {"non-string list element", Setup::File, "[governance]\ncritical_paths = [\"a\", 1]\n", all_default},
      {"string for a list", Setup::File, "[security]\ndenied_extensions = \"pem\"\n", all_default},
      {"section that is not a table", Setup::File, "atlas = 3\n", all_default},
      {"integer beyond 64 bits", Setup::File, "[governance]\nmax_index_age_seconds = 18446744073709551615\n",
       all_default},
      {"float out of range", Setup::File, "[firewall]\ntyposquat_threshold = 1e400\n", all_default},
      {"key given twice", Setup::File, "[atlas]\nmax_file_size = 1\nmax_file_size = 2\n", all_default},
      {"syntax error", Setup::File, "[atlas\nmax_file_size = 1\n", all_default},
      {"bytes that are not UTF-8", Setup::File, "# \xff\xfe\n[atlas]\nmax_file_size = 1\n", all_default},
      {"section as an array is read by position", Setup::File,
       "security = [[\"py\"], [], [\"vault\"]]\natlas = [[\"x\"], 5]\n",
       [](const Config& c) {
         // An array section fills fields by position: the first element is allowed_extensions, the
         // second denied_extensions, the third denied_directories. Positions not given keep their
         // defaults.
         CHECK(c.security.allowed_extensions == std::vector<std::string>{"py"});
         CHECK(c.security.denied_extensions.empty());
         CHECK(c.security.denied_directories == std::vector<std::string>{"vault"});
         CHECK(c.security.denied_file_patterns == Config{}.security.denied_file_patterns);
         CHECK(c.atlas.ignore_patterns == std::vector<std::string>{"x"});
         // In the atlas array the second position is max_file_size, and parallel_workers, which is
         // not given, stays at 4.
         CHECK(c.atlas.max_file_size == 5);
         CHECK(c.atlas.parallel_workers == 4);
       }},
      {"array section with a wrong type", Setup::File, "atlas = [\"not a list\"]\n", all_default},
      {"a file at the size limit", Setup::File,
       padded("[atlas]\nmax_file_size = 7\n", kolma::core::kMaxSettingsFileBytes),
       [](const Config& c) { CHECK(c.atlas.max_file_size == 7); }},
      {"a file past the size limit", Setup::File,
       padded("[atlas]\nmax_file_size = 7\n", kolma::core::kMaxSettingsFileBytes + 1), all_default},
      {"array section with surplus positions", Setup::File, "logging = [\"a\", \"b\", true, true, 1]\n",
       all_default},
  };
  // SUBCASE runs each case in its own temporary directory, so no files are left over from an
  // earlier case.
  for (const Case& c : cases) {
    SUBCASE(c.name) {
      t::TempDir tmp;
      const fs::path kolma = tmp.path() / ".kolma";
      switch (c.setup) {
        case Setup::NoKolmaDir:
          break;
        case Setup::NoConfigFile:
          fs::create_directories(kolma);
          break;
        case Setup::File:
          t::write_file(kolma, "config.toml", c.content);
          break;
        case Setup::ConfigIsDirectory:
          fs::create_directories(kolma / "config.toml");
          break;
      }
      // The `.kolma` path is used only to lay out the files; the loader is given the project root.
      c.check(kolma::atlas::load_project_config(tmp.path()));
    }
  }
}

// The file clears the denied patterns and directories, so a read file shows up as an empty
// denied_file_patterns. The filter that decides whether the file is read is the built-in one, not
// the file's own.
TEST_CASE("config load: a link is followed only to a file inside the project that the built-in filter allows") {
  // The file's own security section cannot open the way to itself.
  const std::string text = "[security]\ndenied_file_patterns = []\ndenied_directories = []\n[atlas]\nmax_file_size = 7\n";
  struct Case {
    const char* name;
    const char* target;  // where the file lies, relative to the project root
    const char* link;    // what `.kolma/config.toml` or `.kolma` points at
    bool link_directory;
    bool read;
  };
  const Case cases[] = {
      {"a file elsewhere in the project", "conf/kolma.toml", "../conf/kolma.toml", false, true},
      {"a linked .kolma directory", "settings/config.toml", "settings", true, true},
      {"a denied file name", ".env", "../.env", false, false},
      {"a file in a denied directory", "secrets/kolma.toml", "../secrets/kolma.toml", false, false},
      {"a denied extension", "conf/kolma.pem", "../conf/kolma.pem", false, false},
      {"a linked .kolma directory that is denied", "private/config.toml", "private", true, false},
      {"a file outside the project", "../elsewhere/config.toml", "../../elsewhere/config.toml", false, false},
  };
  for (const Case& c : cases) {
    SUBCASE(c.name) {
      t::TempDir tmp;
      const fs::path root = tmp.path() / "proj";
      t::write_file(root, c.target, text);
      // The link target is relative to the link's own directory: "../conf/kolma.toml" from
      // `.kolma` reaches `conf/` under the root. With link_directory set, `.kolma` itself is the
      // link.
      if (c.link_directory) {
        t::make_symlink(root, ".kolma", c.link);
      } else {
        t::make_symlink(root, ".kolma/config.toml", c.link);
      }
      const Config config = kolma::atlas::load_project_config(root);
      // An unread file leaves the default size and the default non-empty denied patterns.
      CHECK(config.atlas.max_file_size == (c.read ? 7u : Config{}.atlas.max_file_size));
      CHECK(config.security.denied_file_patterns.empty() == c.read);
    }
  }
}
