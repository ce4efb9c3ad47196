/*
 * Loads project configuration and builds policy-file read permits, both judged by a security
 * filter built from default settings at the project root.
 */
#include "atlas/project_config.hpp"

#include <memory>

namespace kolma::atlas {

core::Config load_project_config(const std::filesystem::path& canonical_root) {
  const SecurityFilter built_in(core::SecurityConfig{}, canonical_root);
  return core::Config::load(canonical_root, built_in.read_permit());
}

core::ReadPermit policy_file_permit(const SecurityFilter& configured) {
  auto built_in = std::make_shared<const SecurityFilter>(core::SecurityConfig{}, configured.root());
  // The built-in filter is shared into the lambda, while `configured` is captured only by
  // reference.
  return [built_in, &configured](const std::filesystem::path& path) {
    return built_in->allows(path) && configured.allows(path);
  };
}

}  // namespace kolma::atlas
