#include "atlas/storage/text_list.hpp"

#include <nlohmann/json.hpp>

namespace kolma::atlas::storage {

std::string encode_text_list(const std::vector<std::string>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& item : items) array.push_back(item);
  // Invalid UTF-8 would make the writer throw; replacing it keeps the row storable.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> decode_text_list(std::string_view text) {
  // Most stored lists are empty; loading a whole table meets this text many times per row.
  if (text == kEmptyTextList) return {};
  const auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return {};
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return {};
    items.push_back(element.get<std::string>());
  }
  return items;
}

}  // namespace kolma::atlas::storage
