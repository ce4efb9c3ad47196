// The ignore chain a project walk starts from: the user's global git
// excludes, and the ignore files of the walk root and of every directory
// above it. Whatever judges paths as the walk would (the walk itself, the
// staleness gate's retry of unread files) starts from this same chain.
#pragma once

#include <cstdint>
#include <filesystem>

#include "atlas/scanner/ignore_stack.hpp"
#include "core/project_files.hpp"

namespace kolma::atlas {

// The chain of `root`, its project files read through `project`. An ignore
// file above the root that cannot be read is passed over with a WARN naming
// it, once per process; one inside the root fails the chain, and so does one
// past a bound of the walk's, wherever it lies (the global excludes file
// too). A process out of descriptors fails it too, with that error and no
// file named. Every file read and parsed is charged to `limits` when
// given (see IgnoreStack::for_root). `held_before`: what the walk's rules
// hold besides (the engine's own filter), counted against kMaxHeldRuleBytes
// with the chain's.
IgnoreChain root_ignores(const std::filesystem::path& root, const core::ProjectFiles* project,
                         WalkLimits* limits = nullptr, std::uint64_t held_before = 0);

}  // namespace kolma::atlas
