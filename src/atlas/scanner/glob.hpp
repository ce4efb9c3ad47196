// The engine's glob dialect, used by the ignore filter, the security filter
// and the span queries:
//   ?       one character (`/` included)
//   *       any run of characters (`/` included)
//   **      recursive wildcard; must form a whole path component
//   [abc] [a-z] [!a-z]   character classes; `]` first in a class is a member
// Every other character matches itself; there is no escape character. A
// pattern matches a whole text, case-sensitively, and `*` and `?` also match
// a leading `.`.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "atlas/scanner/wildcard.hpp"
#include "core/heap_bytes.hpp"

namespace kolma::atlas {

// Why a pattern does not compile: the zero-based character position where
// compiling failed and one of the fixed messages below.
struct GlobError {
  static constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
  static constexpr std::string_view kRecursiveComponent = "recursive wildcards must form a single path component";
  static constexpr std::string_view kInvalidRange = "invalid range pattern";

  std::size_t position = 0;
  std::string_view message;

  // "Pattern syntax error near position {pos}: {msg}"
  std::string to_string() const;
};

class Glob {
 public:
  static std::expected<Glob, GlobError> compile(std::string_view pattern);

  // True when the pattern matches the whole text (invalid UTF-8 in it read as U+FFFD).
  bool matches(std::string_view text) const { return program_.matches_utf8(text); }
  bool matches(std::u32string_view text) const { return program_.matches(text); }
  bool matches(MatchText& text) const { return program_.matches(text); }
  // Whether the verdict is always found on the bytes, without decoding.
  bool has_byte_matcher() const { return program_.has_byte_matcher(); }

  // See WildcardProgram::match_cost.
  std::uint64_t match_cost(std::size_t text_bytes) const { return program_.match_cost(text_bytes); }

  const std::string& pattern() const { return pattern_; }
  // The memory the glob holds beyond its own size, about.
  std::size_t heap_bytes() const {
    return program_.heap_bytes() + core::heap_bytes_of(pattern_);
  }

 private:
  Glob() = default;

  std::string pattern_;
  WildcardProgram program_;
};

}  // namespace kolma::atlas
