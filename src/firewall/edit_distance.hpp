// Levenshtein distance over Unicode scalar values: insertion, deletion and
// substitution cost 1 each; no transpositions, case folding or normalisation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kolma::firewall {

std::size_t levenshtein(std::string_view a, std::string_view b);

// The distance when it is at most `cap`, otherwise some value above `cap`
// (cap + 1 unless cap is the largest size). Costs O(length x min(cap, length))
// and nothing at all when the lengths alone differ by more than `cap`, so a
// huge query against short words stays linear.
std::size_t levenshtein_bounded(std::u32string_view a, std::u32string_view b, std::size_t cap);

}  // namespace kolma::firewall
