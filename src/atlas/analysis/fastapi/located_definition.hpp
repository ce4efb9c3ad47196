// The input of the FastAPI scaling review and the router topology: every
// definition of every permitted Python file of the project, parsed afresh,
// with the place of its file. These analyses never read stored artifacts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/parser/parsed_file.hpp"

namespace kolma::atlas {

class Atlas;

struct LocatedDefinition {
  Definition definition;
  std::string file_path;    // root-relative, "/"-separated
  std::string module_path;  // dotted, every trailing ".py" removed

  // The fields every rule reads, under their own names.
  const std::string& name() const { return definition.name; }
  const std::vector<std::string>& tags() const { return definition.tags; }
  const std::vector<FastapiRole>& roles() const { return definition.roles; }
  bool is_async() const { return definition.is_async; }
};

struct CollectedDefinitions {
  std::vector<LocatedDefinition> definitions;  // files in walk order, each file's in source order
  std::size_t files_failed = 0;                // permitted files that could not be read or parsed
};

// The log messages of one analysis: a file the security configuration
// refuses (DEBUG) and a file that fails to parse (WARN).
struct CollectionMessages {
  std::string_view skipped;
  std::string_view parse_failed;
};

// Walks the project like a scan, drops refused files, parses the rest with
// one parser. A file that fails to parse is logged, counted and skipped; only
// an unusable host `ast` or Ctrl-C fails the collection.
Result<CollectedDefinitions> collect_located_definitions(const Atlas& atlas, CollectionMessages messages);

}  // namespace kolma::atlas
