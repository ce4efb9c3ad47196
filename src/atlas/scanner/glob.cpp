/*
 * Compiles the engine's glob dialect into a WildcardProgram and formats its errors. compile
 * decodes the pattern to characters and walks them left to right, adding one program step per
 * token: each wildcard and class gets `true`, as the dialect lets `?`, `*` and classes match `/`.
 * The pattern's text is kept beside the program.
 */
#include "atlas/scanner/glob.hpp"

namespace kolma::atlas {

std::string GlobError::to_string() const {
  return "Pattern syntax error near position " + std::to_string(position) + ": " + std::string(message);
}

std::expected<Glob, GlobError> Glob::compile(std::string_view pattern) {
  const std::u32string chars = decode_utf8(pattern);
  const std::size_t n = chars.size();
  Glob glob;
  glob.pattern_ = std::string(pattern);
  WildcardProgram& program = glob.program_;

  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == U'?') {
      program.any_char(true);
      ++i;
    } else if (c == U'*') {
      const std::size_t start = i;
      while (i < n && chars[i] == U'*') ++i;
      const std::size_t count = i - start;
      // The position names the third star: `***` starting at 0 reports position 2.
      if (count > 2) return std::unexpected(GlobError{start + 2, GlobError::kWildcards});
      if (count == 1) {
        program.any_run(true);
        continue;
      }
      // `**` must stand alone between separators (or the pattern's ends);
      // the position names the neighbour that breaks the rule.
      if (start > 0 && chars[start - 1] != U'/') {
        return std::unexpected(GlobError{start - 1, GlobError::kRecursiveComponent});
      }
      if (i < n && chars[i] != U'/') return std::unexpected(GlobError{i, GlobError::kRecursiveComponent});
      if (i < n) {
        program.recursive_prefix();
        ++i;  // the `/` belongs to the recursive component
      } else {
        program.rest();
      }
    } else if (c == U'[') {
      std::size_t j = i + 1;
      bool negated = false;
      if (j < n && chars[j] == U'!') {
        negated = true;
        ++j;
      }
      // The first member may be `]` itself, so the closing bracket is looked
      // for after it.
      std::size_t close = j + 1;
      while (close < n && chars[close] != U']') ++close;
      // Fails on a `[` or `[!` that ends the pattern, or with no `]` after the first member;
      // `[]a]` closes at index 3 and holds `]` and `a`.
      if (j >= n || close >= n) return std::unexpected(GlobError{i, GlobError::kInvalidRange});
      std::vector<WildcardProgram::Range> ranges;
      for (std::size_t k = j; k < close;) {
        // A range needs both ends before the `]`: in `[a-]`, `a` and `-` are single members.
        if (k + 2 < close && chars[k + 1] == U'-') {
          ranges.push_back({chars[k], chars[k + 2]});
          k += 3;
        } else {
          ranges.push_back({chars[k], chars[k]});
          k += 1;
        }
      }
      program.char_class(std::move(ranges), negated, true);
      i = close + 1;
    } else {
      program.literal(c);
      ++i;
    }
  }
  return glob;
}

}  // namespace kolma::atlas
