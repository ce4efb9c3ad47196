#include "atlas/analysis/fastapi/located_definition.hpp"

#include <filesystem>
#include <utility>

#include "atlas/artifact_builder.hpp"
#include "atlas/atlas.hpp"
#include "atlas/interrupt_check.hpp"
#include "atlas/parser/python_parser.hpp"
#include "atlas/scanner/walker.hpp"
#include "core/logging.hpp"

namespace kolma::atlas {

namespace fs = std::filesystem;
using log::Level;

namespace {
constexpr std::string_view kTarget = "kolma_atlas";
}

Result<CollectedDefinitions> collect_located_definitions(const Atlas& atlas, CollectionMessages messages) {
  auto parser = PythonParser::create(atlas.project_files());
  if (!parser) return fail(std::move(parser.error()));

  InterruptCheck check{"while collecting the project's definitions"};
  // Every file is vetted before any is parsed, so a refused file never
  // reaches the parser even when an earlier one fails.
  std::vector<fs::path> files;
  auto walked = atlas.project_walk().collect_python_files();
  if (!walked) return fail(std::move(walked.error()));
  for (fs::path& file : *walked) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    if (!atlas.is_file_allowed(file)) {
      KLOG(Level::Debug, kTarget, messages.skipped, log::display("file", path_to_display(file)));
      continue;
    }
    files.push_back(std::move(file));
  }

  CollectedDefinitions out;
  for (const fs::path& file : files) {
    // A parse is long enough to look before each one.
    if (auto s = check.now(); !s) return fail(std::move(s.error()));
    auto parsed = parser->parse_file(file);
    // Ctrl-C ends the collection, not just this file: every later file
    // would fail the same way.
    if (!parsed && parsed.error().is<AtlasError::Interrupted>()) return fail(std::move(parsed.error()));
    if (!parsed) {
      KLOG(Level::Warn, kTarget, messages.parse_failed, log::display("file", path_to_display(file)),
           log::display("error", parsed.error().message()));
      ++out.files_failed;
      continue;
    }
    std::string file_path = relative_path_text(atlas.root(), file);
    std::string module_path = module_path_of(file_path);
    for (Definition& def : parsed->definitions) {
      out.definitions.push_back(LocatedDefinition{std::move(def), file_path, module_path});
    }
  }
  return out;
}

}  // namespace kolma::atlas
