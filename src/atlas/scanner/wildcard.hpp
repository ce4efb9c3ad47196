// A compiled wildcard pattern and its whole-text matcher, shared by the two
// pattern syntaxes of the walk: the engine's glob dialect (glob.hpp) and the
// gitignore syntax (gitignore.hpp). Each syntax compiles its text into these
// tokens; the matcher knows nothing about either syntax.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::atlas {

// Text decoded into Unicode scalar values; invalid UTF-8 becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

class WildcardProgram {
 public:
  // One character (or a range) inside a bracket class.
  struct Range {
    char32_t first;
    char32_t last;
  };

  // Matches exactly this character.
  void literal(char32_t c);
  // Matches any one character; `/` only when `cross_slash`.
  void any_char(bool cross_slash);
  // Matches any run of characters, possibly empty; runs holding `/` only when `cross_slash`.
  void any_run(bool cross_slash);
  // Matches zero or more whole leading components, each with its `/`:
  // "", "a/", "a/b/". Stands for `**/`.
  void recursive_prefix();
  // Matches the rest of the text whatever it holds. Stands for a final `**`.
  void rest();
  // Matches one character inside (or, negated, outside) the ranges; `/` is
  // never matched when `!cross_slash`.
  void char_class(std::vector<Range> ranges, bool negated, bool cross_slash);

  // True when the tokens match the whole text.
  bool matches(std::u32string_view text) const;
  bool matches_utf8(std::string_view text) const { return matches(decode_utf8(text)); }

  bool empty() const { return tokens_.empty(); }

 private:
  enum class Op : std::uint8_t { Literal, AnyChar, AnyRun, RecursivePrefix, Rest, Class };
  struct Token {
    Op op;
    bool cross_slash = true;
    char32_t ch = 0;
    std::uint32_t class_index = 0;
  };
  struct Class {
    std::vector<Range> ranges;
    bool negated;
  };

  bool class_matches(const Token& token, char32_t c) const;

  std::vector<Token> tokens_;
  std::vector<Class> classes_;
};

}  // namespace kolma::atlas
