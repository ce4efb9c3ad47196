#include <sys/stat.h>

#include "atlas/analysis/fastapi/scaling_policy.hpp"
#include "atlas/project_config.hpp"
#include "core/settings_file.hpp"

namespace kolma::atlas {

Result<FastapiScalingPolicy> FastapiScalingPolicy::load(const std::filesystem::path& project_root,
                                                         const SecurityFilter& security) {
  const std::filesystem::path path = project_root / ".kolma" / "fastapi_scaling.yaml";
  // Present means the file system can report on it through any links; a
  // missing file, a dangling link or an unsearchable parent all mean the
  // project has no policy of its own.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return built_in();
  // Once present, the file is the policy: any failure is the caller's
  // failure, never a silent switch to the built-in policy. Its errors quote
  // what it holds, so a link leading out of the project, or to a file the
  // security filter hides, is not followed.
  auto text = core::read_settings_file(path, project_root, policy_file_permit(security));
  if (!text) return fail(AtlasError::AnalysisConfig{path, std::move(text.error())});
  auto policy = from_yaml(*text);
  if (!policy) return fail(AtlasError::AnalysisConfig{path, std::move(policy.error())});
  return std::move(*policy);
}

}  // namespace kolma::atlas
