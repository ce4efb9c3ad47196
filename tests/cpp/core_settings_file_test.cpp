// Settings files are judged by what was opened, never by a name looked up
// again: a directory along the path swapped for a link between the check
// and the read must change nothing.
#include <doctest/doctest.h>
#include <fcntl.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "core/settings_file.hpp"
#include "scanner_fixture.hpp"

using namespace kolma::core;
namespace fs = std::filesystem;
namespace t = kolma::test;

namespace {

constexpr const char* kSecret = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n";

// `<root>/.kolma` a directory holding `name`, and `<root>/swap` a link to a
// directory outside the project holding the same name with a secret in it;
// `swap()` exchanges the two names in one step.
struct SwappableProject {
  t::TempDir dir;
  fs::path root = dir.path() / "proj";
  fs::path outside = dir.path() / "elsewhere";
  explicit SwappableProject(const char* name) {
    t::write_file(root, std::string(".kolma/") + name, "version: inside\n");
    t::write_file(outside, name, kSecret);
    t::make_symlink(root, "swap", outside);
  }
  void swap() const {
    REQUIRE(::renameat2(AT_FDCWD, (root / ".kolma").c_str(), AT_FDCWD, (root / "swap").c_str(), RENAME_EXCHANGE) ==
            0);
  }
};

}  // namespace

TEST_CASE("settings file: judged as opened, read as judged") {
  SUBCASE("the permit is asked about where the links lead") {
    t::TempDir dir;
    const fs::path root = dir.path();
    t::write_file(root, "conf/policy.yaml", "version: linked\n");
    t::make_symlink(root, ".kolma/policy.yaml", "../conf/policy.yaml");
    std::vector<fs::path> asked;
    auto permit = [&](const fs::path& real) {
      asked.push_back(real);
      return true;
    };
    CHECK(read_settings_file(root / ".kolma" / "policy.yaml", root, permit) == "version: linked\n");
    CHECK(asked == std::vector<fs::path>{root / "conf" / "policy.yaml"});
    CHECK(read_settings_file(root / ".kolma" / "policy.yaml", root, [](const fs::path&) { return false; }) ==
          std::unexpected(std::string("the path leads to a file denied by the security configuration")));
  }
  SUBCASE("a directory swapped for an outside link once judged: the judged file is read") {
    SwappableProject p("policy.yaml");
    auto swap_after_judging = [&](const fs::path&) {
      p.swap();
      return true;
    };
    CHECK(read_settings_file(p.root / ".kolma" / "policy.yaml", p.root, swap_after_judging) == "version: inside\n");
  }
  SUBCASE("a directory that leads outside: refused before the permit is asked") {
    SwappableProject p("policy.yaml");
    p.swap();
    auto never = [](const fs::path&) {
      FAIL("asked about a file outside the project");
      return true;
    };
    CHECK(read_settings_file(p.root / ".kolma" / "policy.yaml", p.root, never) ==
          std::unexpected(std::string("the path leads outside the project through a symbolic link")));
  }
}
