// What a change to one file or one function affects: the report both change
// analyses fill, its risk rule and its summary sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::atlas {

enum class RiskLevel : uint8_t { None = 0, Low = 1, Medium = 2, High = 3, Critical = 4 };
std::string_view risk_level_text(RiskLevel risk);

// Why an item is affected; each type has a fixed distance.
enum class ImpactType : uint8_t {
  DirectCaller,
  TransitiveCaller,
  DirectImporter,
  TransitiveImporter,
  TestCoverage,  // named in the vocabulary, produced by neither analysis
  ApiExposure,
};
std::string_view impact_type_text(ImpactType type);
uint32_t impact_distance(ImpactType type);

struct AffectedItem {
  std::string qualified_name;  // a file path for importer items
  std::string file_path;
  ImpactType impact_type = ImpactType::DirectCaller;
  uint32_t distance = 0;
  std::optional<uint32_t> line_number;  // neither analysis knows one
  // Copied from the endpoint for API exposure items only.
  std::vector<std::string> tags;
  std::optional<std::string> http_method;
  std::optional<std::string> route_path;
  std::optional<std::string> router_prefix;
};

struct ImpactReport {
  std::string target;
  RiskLevel risk_level = RiskLevel::None;
  uint32_t direct_callers = 0;
  uint32_t transitive_callers = 0;
  uint32_t direct_importers = 0;
  uint32_t transitive_importers = 0;
  uint32_t test_files = 0;
  uint32_t api_endpoints = 0;
  std::string summary;
  std::vector<AffectedItem> affected_items;  // in the order the analysis found them

  // Appends an item of `type` at that type's distance.
  AffectedItem& add(std::string qualified_name, std::string file_path, ImpactType type);
  // Sets risk_level from the counts, then the summary: the file analysis
  // names its importer counts, the function analysis its caller counts.
  void finish_for_file();
  void finish_for_function();
};

// Endpoints reached make a change critical; otherwise the larger of the
// caller and importer counts decides. Test files never change the risk.
RiskLevel risk_from_counts(const ImpactReport& report);

// A plain substring rule, kept as it is: "test_" or "_test.py" anywhere in
// the path text.
bool is_test_file(std::string_view path);

}  // namespace kolma::atlas
