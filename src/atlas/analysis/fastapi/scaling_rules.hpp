// The rule engine of the scaling review: the inputs every phase reads and
// the evaluation that runs the phases in their fixed order over them.
#pragma once

#include <vector>

#include "atlas/analysis/fastapi/call_lookup.hpp"
#include "atlas/analysis/fastapi/located_definition.hpp"
#include "atlas/analysis/fastapi/scaling_bounds.hpp"
#include "atlas/analysis/fastapi/scaling_policy.hpp"
#include "atlas/analysis/fastapi/scaling_report.hpp"

namespace kolma::atlas {

// Read only for the whole evaluation. A definition's position in
// `definitions` is its definition position.
struct ScalingInputs {
  const FastapiScalingPolicy& policy;
  const std::vector<LocatedDefinition>& definitions;
  const CallLookup& calls;
};

// Every phase only appends to the report; nothing is sorted afterwards. The
// policy is used as loaded; the evaluation fails only on Ctrl-C or when the
// report would pass one of `caps`.
Result<ScalingReport> evaluate_scaling_rules(const ScalingInputs& inputs, ReportCaps caps = {});

// Phase 2: endpoint counts into `stats`, synchronous handlers and the
// endpoint-count thresholds. Run only when `endpoints.enabled`.
Status apply_endpoint_rules(const ScalingInputs& inputs, ScalingReport& report, ScalingBounds& bounds);

}  // namespace kolma::atlas
