#include "firewall/policy_loader.hpp"

#include <system_error>

#include "atlas/project_config.hpp"
#include "atlas/security_filter.hpp"
#include "core/logging.hpp"
#include "core/os_error.hpp"
#include "core/settings_file.hpp"

namespace kolma::firewall {
namespace {

namespace fs = std::filesystem;

std::expected<Policy, FirewallError> read_policy_file(std::string_view project_root, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(project_root.empty() ? fs::path(".") : fs::path(project_root), ec);
  if (ec) return std::unexpected(FirewallError::PolicyError{path, core::os_error_text(ec.value())});
  // The error texts quote the file, and they reach a log line: a link to a
  // private key elsewhere, or to a file the project's security filter hides
  // from its index, must not be followed.
  const atlas::SecurityFilter security(atlas::load_project_config(root).security, root);
  auto text = core::read_settings_file(path, root, atlas::policy_file_permit(security));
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
  auto policy = read_policy_file(project_root, path);
  if (policy) return LoadedPolicy{std::move(*policy), true};
  KLOG(log::Level::Warn, "kolma_native::firewall",
       "No firewall policy found at " + path + ": " + policy.error().message() + ", using production defaults");
  return LoadedPolicy{Policy::production_defaults(), false};
}

}  // namespace kolma::firewall
