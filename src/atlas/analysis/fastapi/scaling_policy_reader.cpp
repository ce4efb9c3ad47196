#include "atlas/analysis/fastapi/scaling_policy.hpp"

namespace kolma::atlas {

std::expected<FastapiScalingPolicy, std::string> FastapiScalingPolicy::from_yaml(std::string_view) {
  return std::unexpected(std::string("reading a scaling policy file is not available in this build"));
}

Result<FastapiScalingPolicy> FastapiScalingPolicy::load(const std::filesystem::path& project_root) {
  return fail(AtlasError::AnalysisConfig{project_root / ".kolma" / "fastapi_scaling.yaml",
                                         "reading a scaling policy file is not available in this build"});
}

}  // namespace kolma::atlas
