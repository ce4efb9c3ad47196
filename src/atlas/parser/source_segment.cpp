/*
 * Maps the host's (line, column) node positions onto the source text and extracts a node's text as
 * a single line. SourceLines records the byte offset at which each line starts, counting "\r\n",
 * "\r" and "\n" as one break each; offset checks a position against its line, and segment takes
 * the text between two positions. node_source_text reads a node's four position attributes and
 * folds each line break, with the indentation after it, into one space.
 */
#include "atlas/parser/source_segment.hpp"

namespace kolma::atlas::parser {

SourceLines::SourceLines(std::string_view text) : text_(text) {
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\r\n" is stepped over as a pair so it opens only one new line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] == '\n' || text[i] == '\r') line_starts_.push_back(i + 1);
  }
}

std::optional<std::size_t> SourceLines::offset(int64_t line, int64_t column) const {
  if (line < 1 || column < 0 || static_cast<uint64_t>(line) > line_starts_.size()) return std::nullopt;
  const auto index = static_cast<std::size_t>(line - 1);
  const std::size_t start = line_starts_[index];
  const std::size_t next = index + 1 < line_starts_.size() ? line_starts_[index + 1] : text_.size();
  // A column may reach the end of the line, break included: for "ab\n" columns 0 through 3 are
  // accepted.
  if (static_cast<uint64_t>(column) > next - start) return std::nullopt;
  return start + static_cast<std::size_t>(column);
}

std::optional<std::string_view> SourceLines::segment(int64_t line, int64_t column, int64_t end_line,
                                                     int64_t end_column) const {
  const auto from = offset(line, column);
  const auto to = offset(end_line, end_column);
  // An end before the start, or either position out of range, gives no segment.
  if (!from || !to || *to < *from) return std::nullopt;
  return text_.substr(*from, *to - *from);
}

std::optional<std::string> node_source_text(const Ast& ast, PyObject* node, const SourceLines& lines) {
  const Names& n = ast.n;
  int64_t position[4];
  PyObject* const keys[4] = {n.lineno, n.col_offset, n.end_lineno, n.end_col_offset};
  for (int i = 0; i < 4; ++i) {
    auto value = int_attr(node, keys[i]);
    // A node missing any of the four positions has no source text.
    if (!value) return std::nullopt;
    position[i] = *value;
  }
  const auto text = lines.segment(position[0], position[1], position[2], position[3]);
  if (!text) return std::nullopt;

  std::string out;
  out.reserve(text->size());
  for (std::size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c != '\n' && c != '\r') {
      out.push_back(c);
      continue;
    }
    if (c == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') ++i;
    while (i + 1 < text->size() && ((*text)[i + 1] == ' ' || (*text)[i + 1] == '\t' || (*text)[i + 1] == '\f')) ++i;
    out.push_back(' ');
  }
  return out;
}

}  // namespace kolma::atlas::parser
