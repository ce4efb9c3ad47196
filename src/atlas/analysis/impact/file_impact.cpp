/*
 * Builds the impact report of one file from the reverse import map: direct importers first, then
 * files the bounded transitive walk reaches that are not direct, counting test files in both
 * passes, with finish_for_file setting risk and summary last.
 */
#include "atlas/analysis/impact/file_impact.hpp"

#include <string>

#include "atlas/analysis/import_graph.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

Result<ImpactReport> analyze_file(const ImportGraph& imports, std::string_view file_path) {
  InterruptCheck check{"while analysing the impact of a file"};
  ImpactReport report;
  report.target = std::string(file_path);

  const NameSet no_importers;
  const auto found = imports.reverse_map.find(report.target);
  // A file absent from the map gets an empty set here, so both loops below run unchanged and add
  // nothing from it.
  const NameSet& direct = found == imports.reverse_map.end() ? no_importers : found->second;
  for (const std::string& importer : direct) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    report.add(importer, importer, ImpactType::DirectImporter);
    ++report.direct_importers;
    if (is_test_file(importer)) ++report.test_files;
  }
  auto reaching = transitive_dependents(imports.reverse_map, file_path, check);
  if (!reaching) return fail(std::move(reaching.error()));
  for (std::string& importer : *reaching) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    // The walk also returns the direct importers; skipping them lists each file once.
    if (direct.contains(importer)) continue;
    if (is_test_file(importer)) ++report.test_files;
    std::string path = importer;
    report.add(std::move(importer), std::move(path), ImpactType::TransitiveImporter);
    ++report.transitive_importers;
  }
  report.finish_for_file();
  return report;
}

}  // namespace kolma::atlas
