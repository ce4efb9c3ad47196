// Hybrid span search: one free-text query answered with a short ranked list
// of source spans, fusing index artifacts found by name with literal line
// matches, each hit with the source text around it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "atlas/error.hpp"
#include "atlas/span_hit.hpp"

namespace kolma::atlas {

class Atlas;

// How a query reads: like a symbol name (then much-called functions rank
// higher) or like free text.
enum class QueryMode { Symbol, Text };

// The mode of a query already trimmed of surrounding white space.
QueryMode query_mode(std::string_view trimmed);

// At most `limit` hits, highest score first, each with a snippet of its
// lines and two lines of context on each side. Passes the staleness gate.
// A hit whose source cannot be read any more (the file vanished, a line is
// not UTF-8, the path leads out of the project) is left out, and the next
// best hit takes its place.
Result<std::vector<SpanHit>> search_spans(Atlas& atlas, std::string_view query, std::size_t limit);

}  // namespace kolma::atlas
