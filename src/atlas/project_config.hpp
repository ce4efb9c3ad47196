// The configuration of a project as the index engine and the firewall load
// it.
#pragma once

#include <filesystem>

#include "core/config.hpp"

namespace kolma::atlas {

// `Config::load` with its own file judged by the built-in security filter:
// the configured filter is what that file is about to give.
core::Config load_project_config(const std::filesystem::path& canonical_root);

}  // namespace kolma::atlas
