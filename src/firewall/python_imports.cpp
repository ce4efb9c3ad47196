/*
 * Finds the modules a Python source text imports by scanning it one physical line at a time, with
 * no tokenizing or parsing. extract_imports cuts the text at line feeds, drops a carriage return
 * before each line feed, numbers lines from 1 and passes each line to scan_line. scan_line trims
 * the line and skips blank lines and lines starting with '#' or a quote. An "import" line gives
 * each of its names through split_import_names, while a "from" line gives only the module written
 * before " import ".
 */
#include "firewall/python_imports.hpp"

#include "core/unicode_text.hpp"

namespace kolma::firewall {
namespace {

void scan_line(std::string_view raw, uint64_t number, std::vector<ExtractedImport>& out) {
  std::string_view line = core::trim_white_space(raw);
  if (line.empty() || line.front() == '#' || line.front() == '"' || line.front() == '\'') return;
  if (line.starts_with("import ")) {
    for (std::string& name : split_import_names(core::trim_white_space(line.substr(7)))) {
      out.push_back(ExtractedImport{std::move(name), number});
    }
    return;
  }
  if (line.starts_with("from ")) {
    std::string_view rest = core::trim_white_space(line.substr(5));
    // "from os.path import join" gives "os.path", and "from . import x" gives ".". A "from" line
    // without " import " on the same line gives nothing.
    std::size_t at = rest.find(" import ");
    if (at == std::string_view::npos) return;
    std::string_view module = core::trim_white_space(rest.substr(0, at));
    if (!module.empty()) out.push_back(ExtractedImport{std::string(module), number});
  }
}

}  // namespace

std::vector<std::string> split_import_names(std::string_view names) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t comma = names.find(',');
    std::string_view piece = core::trim_white_space(names.substr(0, comma));
    // "sys as system" keeps "sys". Empty pieces, as in "a,,b" or a trailing comma, are dropped.
    if (std::size_t as = piece.find(" as "); as != std::string_view::npos) piece = core::trim_white_space(piece.substr(0, as));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<ExtractedImport> extract_imports(std::string_view text) {
  std::vector<ExtractedImport> out;
  uint64_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    scan_line(line, number, out);
  }
  return out;
}

}  // namespace kolma::firewall
