// Lines as the host's parser numbers them: "\n", "\r\n" and a lone "\r" each
// end one. The index stores the host's line numbers, so every query that
// counts lines in a file counts them this way.
#pragma once

#include <cstddef>
#include <string_view>

namespace kolma::atlas {

inline bool is_line_end_byte(char c) { return c == '\n' || c == '\r'; }

// The first "\n" or "\r" in [begin, end), or `end` when there is none.
const char* find_line_end(const char* begin, const char* end);

// The number of line ends in `text`; a "\r\n" is one, and a "\r" as the last
// byte counts as a whole line end.
std::size_t count_line_ends(std::string_view text);

// The number of lines of a file holding `text`: a last line without an end
// still counts.
std::size_t count_lines(std::string_view text);

}  // namespace kolma::atlas
