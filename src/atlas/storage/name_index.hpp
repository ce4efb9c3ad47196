// The four searched texts of every artifact row (symbol name, qualified
// name, module path, file path), held in memory so that the ranked name
// search can pick its rows without reading the whole artifacts table. The
// picking reproduces the SQL search exactly: the same LIKE test, the same
// ranks, the same order (ties in rank and symbol name go by row id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::atlas::storage {

class NameIndex {
 public:
  // Texts are kept byte for byte, NULs and invalid UTF-8 included, since the
  // exact ranks compare whole values while LIKE stops at a NUL.
  void add(int64_t id, std::string_view symbol_name, std::string_view qualified_name, std::string_view module_path,
           std::string_view file_path);
  std::size_t size() const { return ids_.size(); }

  // Ids of the rows the SQL search would return for `query` and `limit`,
  // in its order.
  std::vector<int64_t> best(std::string_view query, std::size_t limit) const;

 private:
  enum Field : std::size_t { kSymbol, kQualified, kModule, kFile, kFields };

  std::string_view text(std::size_t row, Field field) const;
  const char* c_text(std::size_t row, Field field) const { return arena_.data() + starts_[row * kFields + field]; }
  std::vector<std::size_t> rows_matching(std::string_view query) const;

  std::vector<int64_t> ids_;
  // Every text followed by a NUL; starts_ holds kFields offsets per row and
  // one past the end, so a text's length is the gap to the next start less one.
  std::string arena_;
  std::vector<std::size_t> starts_{0};
  // Per row, its texts up to their first NUL with ASCII letters lowered, each
  // followed by a NUL: one buffer that a literal can be searched in at once.
  // A text already contained in the row's qualified name is left out
  // (usually the symbol name and the module path): it adds no hit.
  std::string folded_;
  std::vector<std::size_t> folded_starts_{0};
  // Rows with a byte of 0x80 or more before the end of some text: the only
  // ones a non-ASCII pattern character can match.
  std::vector<std::size_t> non_ascii_rows_;
};

}  // namespace kolma::atlas::storage
