// One architectural pattern found in the index, as the detector reports it,
// the `patterns` table stores it and Python receives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::atlas {

// The detector produces the first five; the others are only read back.
enum class PatternType : uint8_t {
  Crud = 0,
  Repository = 1,
  Factory = 2,
  ServiceLayer = 3,
  Singleton = 4,
  Strategy = 5,
  Observer = 6,
  Decorator = 7,
  Adapter = 8,
  Facade = 9,
};

std::string_view pattern_type_text(PatternType type);

// A stored type text, compared after full lower-casing; "service" reads as
// the service layer, and any text it does not know (the empty one too) as crud.
PatternType parse_pattern_type(std::string_view text);

struct DetectedPattern {
  PatternType pattern_type = PatternType::Crud;
  std::string name;       // the group name, or the file stem of a module finding
  std::string file_path;  // root-relative
  double confidence = 0.0;
  std::vector<std::string> artifacts;   // CRUD findings only: qualified names of the members
  std::vector<std::string> indicators;  // CRUD findings only: the verbs found
  std::string explanation;

  bool operator==(const DetectedPattern&) const = default;
};

}  // namespace kolma::atlas
