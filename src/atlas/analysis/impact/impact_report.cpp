/*
 * Turns an ImpactReport's counts into text and risk: fixed tables give the wording of risk levels
 * and impact types and each type's distance, add appends an item at its type's distance, and each
 * finish method computes the risk from the counts before building the summary sentence, since that
 * sentence quotes the risk.
 */
#include "atlas/analysis/impact/impact_report.hpp"

#include <array>
#include <string>
#include <utility>

namespace kolma::atlas {

namespace {

// Indexed by the RiskLevel value, so its order must follow the enum's values 0 to 4.
constexpr std::array<std::string_view, 5> kRiskTexts = {"none", "low", "medium", "high", "critical"};

struct ImpactTypeInfo {
  std::string_view text;
  uint32_t distance;
};
// Indexed by the ImpactType value: rows follow the enum's declaration order, and a reordered enum
// would give wrong texts and distances.
constexpr std::array<ImpactTypeInfo, 6> kImpactTypes = {{
    {"direct_caller", 1},
    {"transitive_caller", 2},
    {"direct_importer", 1},
    {"transitive_importer", 2},
    {"test_coverage", 0},
    {"api_exposure", 0},
}};

struct SummaryPart {
  uint32_t count;
  std::string_view label;
};

template <std::size_t N>
std::string summary_of(const ImpactReport& report, const std::array<SummaryPart, N>& parts) {
  std::string listed;
  for (const SummaryPart& part : parts) {
    // Zero counts are left out, so the list names only what was found.
    if (part.count == 0) continue;
    if (!listed.empty()) listed += ", ";
    listed += std::to_string(part.count);
    listed += ' ';
    listed += part.label;
  }
  const std::string risk(risk_level_text(report.risk_level));
  if (listed.empty()) return "Change to '" + report.target + "' has no detected impact (" + risk + ")";
  // For a file with 2 direct importers and 1 test file: "Change to 'a.py' affects: 2 direct
  // importer(s), 1 test file(s) [Risk: low]".
  return "Change to '" + report.target + "' affects: " + listed + " [Risk: " + risk + "]";
}

}  // namespace

std::string_view risk_level_text(RiskLevel risk) { return kRiskTexts[static_cast<uint8_t>(risk)]; }
std::string_view impact_type_text(ImpactType type) { return kImpactTypes[static_cast<uint8_t>(type)].text; }
uint32_t impact_distance(ImpactType type) { return kImpactTypes[static_cast<uint8_t>(type)].distance; }

RiskLevel risk_from_counts(const ImpactReport& r) {
  const uint32_t callers = r.direct_callers + r.transitive_callers;
  const uint32_t importers = r.direct_importers + r.transitive_importers;
  // Endpoints are checked first, so one endpoint makes the risk critical whatever else; after that
  // 4 callers and 12 importers give high, since either count at 10 or more suffices.
  if (r.api_endpoints > 0) return RiskLevel::Critical;
  if (callers >= 10 || importers >= 10) return RiskLevel::High;
  if (callers >= 3 || importers >= 3) return RiskLevel::Medium;
  if (callers >= 1 || importers >= 1) return RiskLevel::Low;
  return RiskLevel::None;
}

bool is_test_file(std::string_view path) {
  // Any path holding these texts counts, e.g. "latest_run.py" holds "test_".
  return path.find("test_") != std::string_view::npos || path.find("_test.py") != std::string_view::npos;
}

AffectedItem& ImpactReport::add(std::string qualified_name, std::string file_path, ImpactType type) {
  AffectedItem& item = affected_items.emplace_back();
  item.qualified_name = std::move(qualified_name);
  item.file_path = std::move(file_path);
  item.impact_type = type;
  // Taken from the type's table row: 1 for direct, 2 for transitive whatever the real chain
  // length, 0 for the other types.
  item.distance = impact_distance(type);
  return item;
}

void ImpactReport::finish_for_file() {
  risk_level = risk_from_counts(*this);
  summary = summary_of(*this, std::array<SummaryPart, 3>{{{direct_importers, "direct importer(s)"},
                                                           {transitive_importers, "transitive importer(s)"},
                                                           {test_files, "test file(s)"}}});
}

void ImpactReport::finish_for_function() {
  risk_level = risk_from_counts(*this);
  summary = summary_of(*this, std::array<SummaryPart, 4>{{{direct_callers, "direct caller(s)"},
                                                           {transitive_callers, "transitive caller(s)"},
                                                           {test_files, "test file(s)"},
                                                           {api_endpoints, "API endpoint(s)"}}});
}

}  // namespace kolma::atlas
