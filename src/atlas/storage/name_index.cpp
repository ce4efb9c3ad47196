#include "atlas/storage/name_index.hpp"

#include <algorithm>
#include <cstring>

#include "atlas/storage/like_pattern.hpp"

namespace kolma::atlas::storage {

namespace {

char fold(char c) {
  return static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
}

// A byte that can only ever match itself, case aside: ASCII, not NUL, not a wildcard.
bool literal_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b != 0 && b < 0x80 && c != '%' && c != '_';
}

// The longest run of literal bytes in the pattern's effective text. Every
// text the pattern matches contains it, lowered, as contiguous bytes: an
// ASCII pattern character matches one ASCII text byte and nothing else.
std::string_view longest_literal(std::string_view pattern) {
  std::string_view best;
  std::size_t i = 0;
  while (i < pattern.size()) {
    while (i < pattern.size() && !literal_byte(pattern[i])) ++i;
    const std::size_t start = i;
    while (i < pattern.size() && literal_byte(pattern[i])) ++i;
    if (i - start > best.size()) best = pattern.substr(start, i - start);
  }
  return best;
}

}  // namespace

void NameIndex::add(int64_t id, std::string_view symbol_name, std::string_view qualified_name,
                    std::string_view module_path, std::string_view file_path) {
  const std::size_t row = ids_.size();
  ids_.push_back(id);
  for (std::string_view t : {symbol_name, qualified_name, module_path, file_path}) {
    arena_.append(t);
    arena_.push_back('\0');
    starts_.push_back(arena_.size());
  }

  // Containment is tested before folding: a text inside the qualified name
  // stays inside it once both are lowered.
  auto head = [](std::string_view t) { return t.substr(0, t.find('\0')); };
  const std::string_view qualified = head(qualified_name);
  const std::size_t from = folded_.size();
  folded_.append(qualified);
  folded_.push_back('\0');
  for (std::string_view t : {symbol_name, module_path, file_path}) {
    t = head(t);
    if (qualified.find(t) != std::string_view::npos) continue;
    folded_.append(t);
    folded_.push_back('\0');
  }
  unsigned char high = 0;
  char* const end = folded_.data() + folded_.size();
  for (char* p = folded_.data() + from; p != end; ++p) {
    high |= static_cast<unsigned char>(*p);
    *p = fold(*p);
  }
  folded_starts_.push_back(folded_.size());
  // Every byte of a dropped text is also in the qualified name.
  if (high >= 0x80) non_ascii_rows_.push_back(row);
}

std::string_view NameIndex::text(std::size_t row, Field field) const {
  const std::size_t i = row * kFields + field;
  return std::string_view(arena_.data() + starts_[i], starts_[i + 1] - starts_[i] - 1);
}

std::vector<std::size_t> NameIndex::rows_matching(std::string_view query) const {
  // The SQL binds '%' || query || '%'; SQLite reads it only up to a NUL, so
  // a query holding one loses its closing '%' as well as its tail.
  const std::string pattern = "%" + std::string(query) + "%";
  const std::string_view effective = query.substr(0, query.find('\0'));
  const std::string_view literal = longest_literal(effective);
  // A NUL-free query of literal bytes alone matches exactly the texts that
  // contain it, ASCII case aside; anything else needs the full test.
  const bool literal_only = literal.size() == query.size();

  auto full_test = [&](std::size_t row) {
    for (std::size_t f = 0; f < kFields; ++f) {
      if (like_matches(pattern.c_str(), c_text(row, static_cast<Field>(f)))) return true;
    }
    return false;
  };

  std::vector<std::size_t> rows;
  if (literal.empty()) {
    // A pattern character of 0x80 or more decodes to one of 0x80 or more,
    // which only such a text character equals.
    const bool needs_non_ascii = std::any_of(effective.begin(), effective.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x80;
    });
    if (needs_non_ascii) {
      for (std::size_t row : non_ascii_rows_) {
        if (full_test(row)) rows.push_back(row);
      }
      return rows;
    }
    for (std::size_t row = 0; row < ids_.size(); ++row) {
      if (literal_only || full_test(row)) rows.push_back(row);
    }
    return rows;
  }

  std::string needle(literal);
  for (char& c : needle) c = fold(c);
  // The needle holds no NUL, so a hit never spans two texts; after a hit the
  // search resumes at the next row, which also keeps each row once.
  const char* hay = folded_.data();
  std::size_t pos = 0;
  while (pos < folded_.size()) {
    const void* hit = ::memmem(hay + pos, folded_.size() - pos, needle.data(), needle.size());
    if (hit == nullptr) break;
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(hit) - hay);
    const auto row = static_cast<std::size_t>(
        std::upper_bound(folded_starts_.begin(), folded_starts_.end(), offset) - folded_starts_.begin() - 1);
    if (literal_only || full_test(row)) rows.push_back(row);
    pos = folded_starts_[row + 1];
  }
  return rows;
}

std::vector<int64_t> NameIndex::best(std::string_view query, std::size_t limit) const {
  if (limit == 0) return {};
  const std::string prefix = std::string(query) + "%";
  struct Hit {
    int rank;
    std::size_t row;
  };
  std::vector<Hit> hits;
  for (std::size_t row : rows_matching(query)) {
    int rank = 5;
    if (text(row, kSymbol) == query) {
      rank = 1;
    } else if (text(row, kQualified) == query) {
      rank = 2;
    } else if (like_matches(prefix.c_str(), c_text(row, kSymbol))) {
      rank = 3;
    } else if (like_matches(prefix.c_str(), c_text(row, kQualified))) {
      rank = 4;
    }
    hits.push_back({rank, row});
  }

  auto before = [this](const Hit& a, const Hit& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    // Byte order, as SQLite's BINARY collation compares texts.
    if (const int order = text(a.row, kSymbol).compare(text(b.row, kSymbol)); order != 0) return order < 0;
    return ids_[a.row] < ids_[b.row];
  };
  const std::size_t kept = std::min(limit, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end(), before);

  std::vector<int64_t> ids;
  ids.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) ids.push_back(ids_[hits[i].row]);
  return ids;
}

}  // namespace kolma::atlas::storage
