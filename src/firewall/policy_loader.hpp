// Finding and loading a project's firewall policy, with the fallback to the
// built-in production policy. Loading never fails.
#pragma once

#include <string>
#include <string_view>

#include "firewall/policy.hpp"

namespace kolma::firewall {

// `<project_root>/.kolma/firewall.yaml`, joined as text: a "/" goes between
// the parts unless the left one is empty or already ends with "/".
std::string policy_path(std::string_view project_root);

struct LoadedPolicy {
  Policy policy;
  bool from_file;  // false: the production defaults are in force
};

// Reads, parses and validates the policy file. Any failure is logged as one
// WARN event (target kolma_native::firewall) and gives the production
// defaults; so does a file that is too large, not a regular file, outside
// the project, or denied by the project's security filter (its
// configuration loaded as the index loads it).
LoadedPolicy load_policy(std::string_view project_root);

}  // namespace kolma::firewall
