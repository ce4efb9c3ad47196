/*
 * Converts pattern types to and from their stored texts through one table indexed by the enum's
 * value, so the table must list the texts in the enum's numbering order.
 */
#include "atlas/analysis/detected_pattern.hpp"

#include <array>

#include "core/unicode_text.hpp"

namespace kolma::atlas {

namespace {

constexpr std::array<std::string_view, 10> kTexts = {"crud",      "repository", "factory",   "service_layer",
                                                     "singleton", "strategy",   "observer",  "decorator",
                                                     "adapter",   "facade"};

}  // namespace

std::string_view pattern_type_text(PatternType type) { return kTexts[static_cast<std::size_t>(type)]; }

PatternType parse_pattern_type(std::string_view text) {
  const std::string lower = core::lower_full(text);
  if (lower == "service") return PatternType::ServiceLayer;
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    // The loop index is the enum value: "Factory" lowers to "factory", found at index 2, and so
    // gives PatternType::Factory.
    if (kTexts[i] == lower) return static_cast<PatternType>(i);
  }
  return PatternType::Crud;
}

}  // namespace kolma::atlas
