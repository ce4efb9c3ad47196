// A compiled wildcard pattern and its whole-text matcher, shared by the two
// pattern syntaxes of the walk: the engine's glob dialect (glob.hpp) and the
// gitignore syntax (gitignore.hpp). Each syntax compiles its text into these
// tokens; the matcher knows nothing about either syntax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolma::atlas {

// Text decoded into Unicode scalar values; invalid UTF-8 becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
// What follows the last `/` of `text`, or all of it: bytes that decode to
// what follows its last `/` character, as no sequence holds a `/`.
std::string_view last_component(std::string_view text);

// A text matched against several programs: its bytes, decoded at most
// once, and only when some program needs the characters.
class MatchText {
 public:
  explicit MatchText(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes() const { return bytes_; }
  std::u32string_view chars() {
    if (!chars_) chars_ = decode_utf8(bytes_);
    return *chars_;
  }

 private:
  std::string_view bytes_;
  std::optional<std::u32string> chars_;
};

class WildcardProgram {
 public:
  // One character (or a range) inside a bracket class.
  struct Range {
    char32_t first;
    char32_t last;
  };

  // Matches exactly this character: a scalar value or a surrogate, as
  // decoding gives (a larger value has no place in the packed code).
  void literal(char32_t c);
  // Matches these ASCII characters, one after another: what calling
  // literal() for each does, at the cost of one call.
  void ascii_literals(std::string_view run);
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
  // The same verdict for UTF-8 text, invalid sequences read as U+FFFD.
  bool matches_utf8(std::string_view text) const;
  bool matches(MatchText& text) const {
    if (!fits(text.bytes().size())) return false;
    if (const auto verdict = fitting_bytes_verdict(text.bytes())) return *verdict;
    return matches(text.chars());
  }

  // The verdict `matches_utf8` gives, found on the bytes alone, when the
  // pattern's shape allows; nothing when only decoding can tell.
  std::optional<bool> matches_bytes(std::string_view text) const;
  // Whether `matches_bytes` always answers.
  bool has_byte_matcher() const { return fast_.kind() != Shape::Kind::None; }

  bool empty() const { return token_count_ == 0; }
  // What matching a text of `text_bytes` bytes can cost at most, in units of
  // one token tried at one character: a walk's limits are charged this.
  std::uint64_t match_cost(std::size_t text_bytes) const {
    const std::uint64_t span = text_bytes + 1;
    return has_byte_matcher() ? span : span * (token_count_ + 1);
  }
  // The fewest characters a text the program matches can hold.
  std::size_t min_chars() const { return min_chars_; }
  // Whether a text of `bytes` bytes may match, by its length alone: a
  // character takes one to four bytes, so the byte count bounds the
  // character count both ways. Most rules a path meets fail here.
  bool fits(std::size_t bytes) const { return bytes >= min_chars_ && (unbounded_ || bytes <= 4 * std::size_t{min_chars_}); }
  // Whether some token matches a run of characters (a text of any length past min_chars).
  bool unbounded() const { return unbounded_; }
  // What the program asks of a text at a glance: a necessary condition on
  // the text's length and end bytes, cheap enough to test against a path
  // before matching it, and which most paths an ignore rule meets fail.
  struct Outline {
    // A bit for a byte a text may start or end with: masks fold the 256
    // bytes onto 32 bits, so a mask admits some bytes it need not.
    static std::uint32_t bit(unsigned char byte) { return std::uint32_t{1} << (byte % 32); }
    // Only the text's last component (what follows its last `/`) decides:
    // the program opens with whole leading components and matches no `/`
    // after them. Else the whole text does.
    bool last_component = false;
    // Bytes of the part that decides: how many it may hold, and masks of
    // those it may start and end with (every bit set where any byte may).
    std::size_t min_bytes = 0;
    std::size_t max_bytes = SIZE_MAX;
    std::uint32_t first_bytes = ~std::uint32_t{0};
    std::uint32_t last_bytes = ~std::uint32_t{0};
  };
  // Read off the ends of the code and what was noted as the tokens came:
  // a few steps however long the pattern, so that a file of many rules
  // costs no more to parse for it.
  Outline outline() const;
  // Room for `bytes` more bytes of pattern: a caller that knows the
  // pattern's length spares the program its growth (and its slack).
  void reserve(std::size_t bytes) { code_.reserve(bytes); }
  // The memory the program holds beyond its own size, about.
  std::size_t heap_bytes() const;

 private:
  enum class Op : std::uint8_t { Literal, AnyChar, AnyRun, RecursivePrefix, Rest, Class };

  // A stretch of code_, by offsets: programs are kept by the hundred
  // thousand (one per ignore rule), so their parts are views into one
  // string rather than strings of their own.
  struct Slice {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    bool empty() const { return begin == end; }
    std::uint32_t size() const { return end - begin; }
  };

  // Most patterns in practice are a literal with a run of any characters
  // before and/or after it (`*.py`, `id_rsa*`, `*password*`), possibly
  // behind a recursive prefix (a gitignore name without `/`). Those are
  // matched on the UTF-8 bytes: a literal free of U+FFFD matches decoded
  // text exactly where its bytes occur, because its first byte never
  // continues a sequence and `/` is never part of one, so the decoder is in
  // step wherever the literal's bytes start. The shape is tracked as tokens
  // arrive, since the program has no end-of-compile step. Its literal is a
  // run of literal tokens, so a slice of the code.
  class Shape {
   public:
    enum class Kind : std::uint8_t { None, Exact, Suffix, Prefix, Substring };
    // A token whose code is `at`, `code` being the code up to its end.
    void add(Op op, bool cross_slash, char32_t ch, Slice at);
    // Literals whose bytes compare as their characters, at `at`.
    void add_literals(Slice at, bool has_slash);
    Kind kind() const { return kind_; }
    std::optional<bool> matches(std::string_view code, std::string_view text) const;

   private:
    enum class Stage : std::uint8_t { Start, AfterPrefix, Literal, Done, General };
    void settle();

    Stage stage_ = Stage::Start;
    Kind kind_ = Kind::Exact;  // no tokens: only the empty text
    bool last_component_ = false;  // after a recursive prefix, only the text after the last `/` counts
    bool lead_ = false, lead_cross_ = false;
    bool trail_ = false, trail_cross_ = false;
    bool literal_has_slash_ = false;
    Slice literal_;
  };

  // Necessary conditions for general patterns: the bytes of the literal
  // characters that open and close the pattern, checked before decoding;
  // slices of the code.
  struct Affixes {
    bool head_open = true;  // still only literals since the start
    bool tail_closed = false;  // a rest was met: what follows it never counts
    Slice head;
    Slice tail;
  };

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

  // matches_bytes for a text that fits.
  std::optional<bool> fitting_bytes_verdict(std::string_view text) const;
  bool class_matches(const Token& token, char32_t c) const;
  // What a token asks of the byte a text starts or ends with there (see
  // Outline), `at_end` choosing the end.
  std::uint32_t end_bytes(const Token& token, bool at_end) const;
  // Whether a class token matches ASCII characters only.
  bool ascii_class(const Token& token) const;
  void push(Token token);
  // The byte that stands for a token other than a literal in the code.
  static unsigned char op_byte(Op op, bool cross_slash);
  static bool may_match_slash(const Token& token);
  // The token whose code starts at code_[i], moving i past it.
  Token token_at(std::size_t& i) const;
  // The tokens back from the code, for the general matcher.
  void decode_tokens(std::vector<Token>& out) const;
  std::string_view slice(Slice s) const { return std::string_view(code_).substr(s.begin, s.size()); }

  // The tokens, packed: a literal as its character's UTF-8 bytes, any other
  // token as one byte that UTF-8 never holds (see wildcard.cpp), a class's
  // followed by its index.
  std::string code_;
  std::vector<Class> classes_;
  std::uint32_t token_count_ = 0;
  // Every text a match consumes holds at least this many characters, and
  // exactly this many when no token matches a run.
  std::uint32_t min_chars_ = 0;
  bool unbounded_ = false;
  // The last token's kind (a Literal before any), for merging runs and for
  // finding that token back from the end of the code.
  Op last_op_ = Op::Literal;
  bool last_cross_ = false;
  // What outline() cannot read off the ends of the code, noted as tokens
  // arrive: whether a token after an opening recursive prefix (any token,
  // without one) may match `/`, or matches a run; and whether any token
  // matches any one character. One byte, where the layout has room.
  struct OutlineNotes {
    bool slash_after_prefix : 1 = false;
    bool run_after_prefix : 1 = false;
    bool any_char : 1 = false;
  };
  OutlineNotes notes_;
  Shape fast_;
  Affixes affixes_;
};

}  // namespace kolma::atlas
