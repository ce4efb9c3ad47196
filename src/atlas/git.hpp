// The two git queries of a scan: HEAD commit and branch of the project.
#pragma once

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

// `git rev-parse HEAD` in the project root.
GitAnswer current_git_commit(const std::filesystem::path& project_root);

// `git rev-parse --abbrev-ref HEAD`; "HEAD" on a detached HEAD.
GitAnswer current_git_branch(const std::filesystem::path& project_root);

// The git executable from the absolute PATH entries, skipping any that lie
// inside the project: a checked-out repository must not be able to plant
// the program its own scan runs.
std::optional<std::filesystem::path> find_git_executable(const std::filesystem::path& project_root);

// Trimmed single-line printable output, or none.
std::optional<std::string> git_output_text(std::string_view raw);

}  // namespace kolma::atlas
