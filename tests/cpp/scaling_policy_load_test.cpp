// Finding and loading a project's scaling policy file: absent means the
// built-in policy, present means that file or an error, never a fallback.
#include <doctest/doctest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "atlas/analysis/fastapi/scaling_policy.hpp"
#include "core/settings_file.hpp"
#include "scanner_fixture.hpp"

using namespace kolma::atlas;
namespace fs = std::filesystem;
namespace t = kolma::test;

namespace {

constexpr const char* kSecret = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n";

struct Project {
  t::TempDir dir;
  fs::path root = dir.path() / "proj";
  fs::path outside = dir.path() / "elsewhere";
  fs::path policy = root / ".kolma" / "fastapi_scaling.yaml";
  Project() {
    fs::create_directories(root);
    fs::create_directories(outside);
  }
};

// The policy a given layout loads, or the message of its AnalysisConfig.
std::expected<FastapiScalingPolicy, std::string> load(const Project& p) {
  auto r = FastapiScalingPolicy::load(p.root, SecurityFilter(kolma::core::SecurityConfig{}, p.root));
  if (r) return *r;
  const auto* e = r.error().get_if<AtlasError::AnalysisConfig>();
  REQUIRE_MESSAGE(e != nullptr, r.error().message());
  CHECK(e->path == p.policy);
  CHECK(r.error().message() == "Analysis config error in '" + p.policy.string() + "': " + e->message);
  return std::unexpected(e->message);
}

}  // namespace

TEST_CASE("scaling policy load: which policy is in force") {
  const auto built_in = FastapiScalingPolicy::built_in();
  FastapiScalingPolicy from_file;
  from_file.version = "file";

  struct Case {
    const char* name;
    std::function<void(const Project&)> setup;
    std::expected<FastapiScalingPolicy, std::string> want;
  };
  const Case cases[] = {
      {"no .kolma directory", [](const Project&) {}, built_in},
      {"no policy file", [](const Project& p) { fs::create_directories(p.root / ".kolma"); }, built_in},
      {".kolma is a plain file", [](const Project& p) { t::write_file(p.root, ".kolma", "x"); }, built_in},
      {"a dangling link", [](const Project& p) { t::make_symlink(p.root, ".kolma/fastapi_scaling.yaml", "gone.yaml"); },
       built_in},
      {"a file with only a version: its defaults, not the built-in lists",
       [](const Project& p) { t::write_file(p.root, ".kolma/fastapi_scaling.yaml", "version: file\n"); }, from_file},
      {"a link to a file inside the project is followed",
       [](const Project& p) {
         t::write_file(p.root, "conf/scaling.yaml", "version: file\n");
         t::make_symlink(p.root, ".kolma/fastapi_scaling.yaml", "../conf/scaling.yaml");
       },
       from_file},
      {"a linked .kolma directory inside the project is followed",
       [](const Project& p) {
         t::write_file(p.root, "settings/fastapi_scaling.yaml", "version: file\n");
         t::make_symlink(p.root, ".kolma", p.root / "settings");
       },
       from_file},
      {"a file at the size limit",
       [](const Project& p) {
         std::string text = "version: file\n#";
         text.resize(kolma::core::kMaxSettingsFileBytes, 'x');
         t::write_file(p.root, ".kolma/fastapi_scaling.yaml", text);
       },
       from_file},
      {"a file past the size limit",
       [](const Project& p) {
         std::string text = "version: file\n#";
         text.resize(kolma::core::kMaxSettingsFileBytes + 1, 'x');
         t::write_file(p.root, ".kolma/fastapi_scaling.yaml", text);
       },
       std::unexpected("file is larger than 1048576 bytes")},
      {"a directory", [](const Project& p) { fs::create_directories(p.policy); },
       std::unexpected("Is a directory (os error 21)")},
      {"a FIFO",
       [](const Project& p) {
         fs::create_directories(p.policy.parent_path());
         REQUIRE(::mkfifo(p.policy.c_str(), 0600) == 0);
       },
       std::unexpected("Invalid argument (os error 22)")},
      {"bytes that are not UTF-8",
       [](const Project& p) { t::write_file(p.root, ".kolma/fastapi_scaling.yaml", "version: \xff\n"); },
       std::unexpected("stream did not contain valid UTF-8")},
      {"an empty file is present",
       [](const Project& p) { t::write_file(p.root, ".kolma/fastapi_scaling.yaml", ""); },
       std::unexpected("missing field `version`")},
      {"a refused document",
       [](const Project& p) {
         t::write_file(p.root, ".kolma/fastapi_scaling.yaml", "version: 1\nendpoints:\n  sync_handler_severity: high\n");
       },
       std::unexpected("endpoints.sync_handler_severity: unknown variant `high`, expected one of `Critical`, `High`, "
                       "`Medium`, `Low` at line 3 column 26")},
      {"a link to a file outside the project",
       [](const Project& p) {
         t::write_file(p.outside, "id_ed25519", kSecret);
         t::make_symlink(p.root, ".kolma/fastapi_scaling.yaml", p.outside / "id_ed25519");
       },
       std::unexpected("the path leads outside the project through a symbolic link")},
      {"a relative link climbing out of the project",
       [](const Project& p) {
         t::write_file(p.outside, "id_ed25519", kSecret);
         t::make_symlink(p.root, ".kolma/fastapi_scaling.yaml", "../../elsewhere/id_ed25519");
       },
       std::unexpected("the path leads outside the project through a symbolic link")},
      {"a link to a file inside the project that the security filter denies",
       [](const Project& p) {
         t::write_file(p.root, ".env", kSecret);
         t::make_symlink(p.root, ".kolma/fastapi_scaling.yaml", "../.env");
       },
       std::unexpected("the path leads to a file denied by the security configuration")},
      {"a linked .kolma directory inside the project that the security filter denies",
       [](const Project& p) {
         t::write_file(p.root, "secrets/fastapi_scaling.yaml", kSecret);
         t::make_symlink(p.root, ".kolma", "secrets");
       },
       std::unexpected("the path leads to a file denied by the security configuration")},
      {"a linked .kolma directory outside the project",
       [](const Project& p) {
         t::write_file(p.outside, "fastapi_scaling.yaml", kSecret);
         t::make_symlink(p.root, ".kolma", p.outside);
       },
       std::unexpected("the path leads outside the project through a symbolic link")},
  };
  for (const Case& c : cases) {
    SUBCASE(c.name) {
      Project p;
      c.setup(p);
      CHECK(load(p) == c.want);
    }
  }
}

TEST_CASE("scaling policy load: the refused secret would have been quoted") {
  // The same key file inside the project is read, and its text reaches the
  // error: exactly what the link rule keeps out.
  Project p;
  t::write_file(p.root, ".kolma/fastapi_scaling.yaml", kSecret);
  auto r = load(p);
  REQUIRE_FALSE(r.has_value());
  CHECK(r.error().find("b3BlbnNzaC1rZXktdjEAAAAABG5vbmU") != std::string::npos);
}

TEST_CASE("scaling policy load: every call reads the file afresh") {
  Project p;
  CHECK(load(p) == FastapiScalingPolicy::built_in());
  t::write_file(p.root, ".kolma/fastapi_scaling.yaml", "version: one\n");
  CHECK(load(p)->version == "one");
  t::write_file(p.root, ".kolma/fastapi_scaling.yaml", "version: two\nenabled: false\n");
  CHECK_FALSE(load(p)->enabled);
  fs::remove(p.policy);
  CHECK(load(p) == FastapiScalingPolicy::built_in());
}
