// The git question of a scan and of the staleness gate: HEAD's commit and
// branch in the project.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "atlas/error.hpp"

namespace kolma::atlas {

// HEAD as git told it. Both are none when git is missing, fails (not a
// repository, no commit yet), is still running after a few seconds, or
// prints anything but the two lines of printable text it answers with.
struct GitHead {
  std::optional<std::string> commit;
  std::optional<std::string> branch;  // "HEAD" on a detached HEAD
};

// The git question of one call of the engine: a scan, or a gated query with
// the scan it may run. HEAD is asked once a call, commit and branch in one
// run of git, and the answer is kept: the HEAD the gate compared is the HEAD
// its rescan records, however long the rescan parses, and the call waits for
// git at most once, 5 s at the most. The next call asks again.
class GitQueries {
 public:
  explicit GitQueries(std::filesystem::path project_root) : project_root_(std::move(project_root)) {}

  // `git rev-parse HEAD --abbrev-ref HEAD` in the project root, run on the
  // first call only. Ctrl-C during the wait fails it with
  // AtlasError::Interrupted, and the next call asks again.
  Result<GitHead> head();

 private:
  std::filesystem::path project_root_;
  std::optional<GitHead> head_;
};

// The git executable from the absolute PATH entries, skipping any that lie
// inside the project: a checked-out repository must not be able to plant
// the program its own scan runs.
std::optional<std::filesystem::path> find_git_executable(const std::filesystem::path& project_root);

// Trimmed single-line printable output, or none.
std::optional<std::string> git_output_text(std::string_view raw);

// What `git rev-parse HEAD --abbrev-ref HEAD` printed, read as HEAD: two
// lines, each as git_output_text takes it; anything else tells nothing.
GitHead git_head_text(std::string_view raw);

}  // namespace kolma::atlas
