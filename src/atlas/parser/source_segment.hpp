// The source text of a syntax node, cut from the file by the positions the
// host parser records on the node, as `ast.get_source_segment` cuts it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/parser/ast_access.hpp"

namespace kolma::atlas::parser {

// One file's text with its line starts, split where the host parser splits
// lines: at "\r\n", "\n" and "\r". The text must outlive this.
class SourceLines {
 public:
  explicit SourceLines(std::string_view text);

  // The text from (line, column) up to (end_line, end_column), lines counted
  // from 1 and columns in UTF-8 bytes, as the host's node positions are.
  // Absent when a position lies outside the text or the range runs backwards.
  std::optional<std::string_view> segment(int64_t line, int64_t column, int64_t end_line, int64_t end_column) const;

  // The whole text's length in bytes.
  std::size_t size() const { return text_.size(); }

 private:
  std::optional<std::size_t> offset(int64_t line, int64_t column) const;

  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

// The node's source text on one line: a line break inside it, with the
// indentation that follows, becomes one space. Absent when the node carries
// no readable positions.
std::optional<std::string> node_source_text(const Ast& ast, PyObject* node, const SourceLines& lines);

}  // namespace kolma::atlas::parser
