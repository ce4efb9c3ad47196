// The scaling policy as a JSON value: every key of the file format, absent
// optional values as null, lists in policy order.
#pragma once

#include <nlohmann/json.hpp>

#include "atlas/analysis/fastapi/scaling_policy.hpp"

namespace kolma::atlas {

nlohmann::json scaling_policy_to_json(const FastapiScalingPolicy& policy);

}  // namespace kolma::atlas
