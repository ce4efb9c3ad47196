#include "atlas/project_config.hpp"

#include "atlas/security_filter.hpp"

namespace kolma::atlas {

core::Config load_project_config(const std::filesystem::path& canonical_root) {
  const SecurityFilter built_in(core::SecurityConfig{}, canonical_root);
  return core::Config::load(canonical_root, built_in.read_permit());
}

}  // namespace kolma::atlas
