// Span queries: look at the project's source text directly, without the
// index. None of them rescans or touches the database.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/span_hit.hpp"

namespace kolma::atlas {

class Atlas;

// Root-relative paths of the walked, allowed Python files whose relative
// path matches `pattern` as a whole, in walk order, at most `limit`.
Result<std::vector<std::filesystem::path>> glob_python_files(const Atlas& atlas, std::string_view pattern,
                                                             std::size_t limit);

// One hit per line holding `query` (exact bytes, case-sensitive), files in
// walk order and lines in file order, at most `limit`. A file that cannot be
// read, or a matching line that is not UTF-8, is skipped rather than failing
// the whole search.
Result<std::vector<SpanHit>> grep_spans(const Atlas& atlas, std::string_view query, std::size_t limit,
                                        const std::optional<std::string>& path_glob);

// Whole lines `line_start`..`line_end` (from 1) of one file, each followed by
// "\n", stopping before the first line that would take the text past
// `max_bytes`. `file_path` is relative to the project root or absolute; it
// must resolve (links and `..` followed) to a file inside the project.
Result<std::string> read_span(const Atlas& atlas, std::string_view file_path, std::size_t line_start,
                              std::size_t line_end, std::size_t max_bytes);

namespace detail {
// read_span inside its own span but without the ERROR event: for callers
// that treat an unreadable file as a skipped hit rather than a failure. The
// path is one a project walk listed (an indexed artifact's, a grep hit's):
// it is reached as the walk reached it, so a directory on its way that is a
// link by now is not passed through and the file is not read.
Result<std::string> read_listed_span_quiet(const Atlas& atlas, std::string_view file_path,
                                           std::size_t line_start, std::size_t line_end, std::size_t max_bytes);
}  // namespace detail

}  // namespace kolma::atlas
