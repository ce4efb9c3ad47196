// The two git queries of a scan and of the staleness gate: HEAD commit and
// branch of the project.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"

namespace kolma::atlas {

// What git answered: none when git is missing, fails, is still running after
// a few seconds, or prints anything but one line of printable text. The
// wait ends on Ctrl-C, which fails the query with AtlasError::Interrupted.
using GitAnswer = Result<std::optional<std::string>>;

// The git runs of one call of the engine: a scan, or a gated query with the
// scan it may run. They share one deadline, 5 s from the first run: a git
// still running then is stuck on something (a FIFO as `.git/HEAD` blocks its
// read for good) that every later run would wait for again, or so slow that
// waiting for each run in turn would cost the call several times as much.
// So once the deadline has passed the call asks no more: each later
// question gets no answer at once, as from a git that fails. The next call
// asks git again.
class GitQueries {
 public:
  explicit GitQueries(std::filesystem::path project_root) : project_root_(std::move(project_root)) {}

  // `git rev-parse HEAD` in the project root.
  GitAnswer commit();

  // `git rev-parse --abbrev-ref HEAD`; "HEAD" on a detached HEAD.
  GitAnswer branch();

 private:
  GitAnswer ask(std::vector<std::string> args);

  std::filesystem::path project_root_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // set by the first run
  bool gave_up_ = false;
};

// The git executable from the absolute PATH entries, skipping any that lie
// inside the project: a checked-out repository must not be able to plant
// the program its own scan runs.
std::optional<std::filesystem::path> find_git_executable(const std::filesystem::path& project_root);

// Trimmed single-line printable output, or none.
std::optional<std::string> git_output_text(std::string_view raw);

}  // namespace kolma::atlas
