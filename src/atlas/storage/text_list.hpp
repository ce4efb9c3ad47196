// Lists of texts stored in a single column as compact JSON arrays of strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kolma::atlas::storage {

// What encode_text_list gives for an empty list, without building it.
inline constexpr std::string_view kEmptyTextList = "[]";

// "[]" for an empty list; no spaces; only what JSON requires is escaped, so
// non-ASCII text is written as it is.
std::string encode_text_list(const std::vector<std::string>& items);

// Anything that is not a JSON array of strings reads as the empty list: a
// damaged column must not make a whole row unreadable.
std::vector<std::string> decode_text_list(std::string_view text);

}  // namespace kolma::atlas::storage
