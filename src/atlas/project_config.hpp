// The configuration of a project as the index engine and the firewall load
// it.
#pragma once

#include <filesystem>

#include "atlas/security_filter.hpp"
#include "core/config.hpp"
#include "core/project_files.hpp"

namespace kolma::atlas {

// `Config::load` with its own file judged by the built-in security filter:
// the configured filter is what that file is about to give.
core::Config load_project_config(const std::filesystem::path& canonical_root);

// Where a policy file (`firewall.yaml`, `fastapi_scaling.yaml`) may lead:
// both the built-in filter and the project's `configured` one must allow the
// place. The policy readers' errors quote the file, and the project's own
// config could otherwise take the denial of `secrets/` or `*password*` off.
// Valid while `configured` lives.
core::ReadPermit policy_file_permit(const SecurityFilter& configured);

}  // namespace kolma::atlas
