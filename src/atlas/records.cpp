/*
 * Converts import and call types to and from their stored text, and files each import record or
 * call edge into its graph's lookup maps as it is appended.
 */
#include "atlas/records.hpp"

#include <array>

namespace kolma::atlas {

namespace {

// Each array follows its enum's order, so an enum value cast to its integer is the index of its
// text.
constexpr std::array<std::string_view, 4> kImportTypeTexts = {"module", "from", "wildcard", "relative"};
constexpr std::array<std::string_view, 6> kCallTypeTexts = {"direct", "async", "callback", "method", "super", "static"};

// The keywords are ASCII, and no non-ASCII character lower-cases onto any of
// their letters, so ASCII folding matches exactly what full Unicode folding would.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view import_type_text(ImportType t) { return kImportTypeTexts[static_cast<uint8_t>(t)]; }

ImportType import_type_from_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // Compared after lower-casing, so "STAR" and "Star" also read as wildcard.
  if (lower == "star") return ImportType::Wildcard;
  for (uint8_t i = 0; i < kImportTypeTexts.size(); ++i) {
    if (kImportTypeTexts[i] == lower) return static_cast<ImportType>(i);
  }
  // Unrecognised or empty text falls back to module, just as unknown call types fall back to
  // direct.
  return ImportType::Module;
}

std::string_view call_type_text(CallType t) { return kCallTypeTexts[static_cast<uint8_t>(t)]; }

CallType call_type_from_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (uint8_t i = 0; i < kCallTypeTexts.size(); ++i) {
    if (kCallTypeTexts[i] == lower) return static_cast<CallType>(i);
  }
  return CallType::Direct;
}

void ImportGraph::add(ImportRecord record) {
  reverse_map[record.target_file].insert(record.source_file);
  forward_map[record.source_file].insert(record.target_file);
  records.push_back(std::move(record));
}

void CallGraph::add(CallEdge edge) {
  // The position is taken before the push_back, so it is the new edge's index: with 3 edges
  // stored, the new edge sits at 3 in both position lists, keeping them ascending.
  const std::size_t position = edges.size();
  callee_map[edge.caller_qualified_name].insert(edge.callee_qualified_name);
  caller_map[edge.callee_qualified_name].insert(edge.caller_qualified_name);
  edges_by_caller[edge.caller_qualified_name].push_back(position);
  edges_by_callee[edge.callee_qualified_name].push_back(position);
  edges.push_back(std::move(edge));
}

}  // namespace kolma::atlas
