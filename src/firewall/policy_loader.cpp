#include "firewall/policy_loader.hpp"

#include "core/logging.hpp"
#include "firewall/file_text.hpp"

namespace kolma::firewall {
namespace {

std::expected<Policy, FirewallError> read_policy_file(const std::string& path) {
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(FirewallError::PolicyError{path, std::move(text.error())});
  auto policy = Policy::from_yaml(*text);
  if (!policy) return std::unexpected(FirewallError::YamlParse{std::move(policy.error())});
  if (auto valid = policy->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*policy);
}

}  // namespace

std::string policy_path(std::string_view project_root) {
  std::string path(project_root);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + ".kolma/firewall.yaml";
}

LoadedPolicy load_policy(std::string_view project_root) {
  const std::string path = policy_path(project_root);
  auto policy = read_policy_file(path);
  if (policy) return LoadedPolicy{std::move(*policy), true};
  KLOG(log::Level::Warn, "kolma_native::firewall",
       "No firewall policy found at " + path + ": " + policy.error().message() + ", using production defaults");
  return LoadedPolicy{Policy::production_defaults(), false};
}

}  // namespace kolma::firewall
