/*
 * Answers import-graph questions from the shared imports table alone. Each call reads that table
 * through analysis_tables and passes any load error on. It then walks the reverse map to find
 * importers, or the forward map to find imports and cycles. Each walk carries its own
 * InterruptCheck, whose text names the walk in an Interrupted error.
 */
#include "atlas/import_queries.hpp"

#include <utility>

#include "atlas/analysis/import_graph.hpp"
#include "atlas/atlas.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

Result<std::vector<std::string>> get_dependents(Atlas& atlas, std::string_view file_path) {
  auto data = atlas.analysis_tables(AnalysisTables::kImports);
  if (!data) return fail(std::move(data.error()));
  InterruptCheck check{"while walking the importers of a file"};
  return transitive_dependents(data->imports->reverse_map, file_path, check);
}

Result<std::vector<std::string>> get_dependencies(Atlas& atlas, std::string_view file_path) {
  auto data = atlas.analysis_tables(AnalysisTables::kImports);
  if (!data) return fail(std::move(data.error()));
  InterruptCheck check{"while walking the imports of a file"};
  return transitive_dependencies(data->imports->forward_map, file_path, check);
}

Result<std::vector<std::vector<std::string>>> detect_cycles(Atlas& atlas) {
  auto data = atlas.analysis_tables(AnalysisTables::kImports);
  if (!data) return fail(std::move(data.error()));
  InterruptCheck check{"while detecting import cycles"};
  return find_cycles(data->imports->forward_map, check);
}

}  // namespace kolma::atlas
