// A line scan for the imports of a Python file: no parsing, just the lines
// that begin with "import " or "from ", each taken on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::firewall {

struct ExtractedImport {
  std::string module;  // as written, trimmed; never empty
  uint64_t line;       // 1-based physical line
  bool operator==(const ExtractedImport&) const = default;
};

// The imports in file order, within one line in the order of the names.
std::vector<ExtractedImport> extract_imports(std::string_view text);

// The module names of an "import" line's name list: "os, sys as system"
// gives "os" and "sys".
std::vector<std::string> split_import_names(std::string_view names);

}  // namespace kolma::firewall
