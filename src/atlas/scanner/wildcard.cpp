#include "atlas/scanner/wildcard.hpp"

#include <string.h>  // memrchr

#include <algorithm>
#include <bit>

#include "core/heap_bytes.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {
namespace {

// The character whose UTF-8 bytes start at p[i], moving i past them. The
// bytes must form a whole sequence (valid, or written by append_utf8).
char32_t next_char(const unsigned char* p, std::size_t& i) {
  const unsigned char c = p[i];
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xE0) {
    i += 2;
    return static_cast<char32_t>(((c & 0x1F) << 6) | (p[i - 1] & 0x3F));
  }
  if (c < 0xF0) {
    i += 3;
    return static_cast<char32_t>(((c & 0x0F) << 12) | ((p[i - 2] & 0x3F) << 6) | (p[i - 1] & 0x3F));
  }
  i += 4;
  return static_cast<char32_t>(((c & 0x07) << 18) | ((p[i - 3] & 0x3F) << 12) | ((p[i - 2] & 0x3F) << 6) |
                               (p[i - 1] & 0x3F));
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::string repaired;
  if (!core::is_valid_utf8(text)) {
    repaired = core::lossy_utf8(text);
    text = repaired;
  }
  // Never more characters than bytes: one allocation, then plain stores.
  std::u32string out(text.size(), U'\0');
  char32_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) *o++ = next_char(p, i);
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A character whose UTF-8 bytes occur in text exactly where it occurs in
// the decoded text. U+FFFD is not one: decoding also makes it out of
// invalid bytes.
bool byte_comparable(char32_t c) {
  return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFD;
}

bool has_slash(std::string_view text) { return text.find('/') != std::string_view::npos; }

}  // namespace

std::string_view last_component(std::string_view text) {
  if (text.empty()) return text;
  const auto* slash = static_cast<const char*>(::memrchr(text.data(), '/', text.size()));
  return slash == nullptr ? text : text.substr(static_cast<std::size_t>(slash - text.data()) + 1);
}

void WildcardProgram::Shape::add(Op op, bool cross_slash, char32_t ch, Slice at) {
  switch (op) {
    case Op::Literal:
      if (!byte_comparable(ch)) {
        stage_ = Stage::General;
        break;
      }
      add_literals(at, ch == U'/');
      return;
    case Op::AnyRun:
    case Op::Rest: {
      // The rest matches whatever follows, later tokens included, so
      // nothing may come after it in a shape.
      const bool cross = op == Op::Rest || cross_slash;
      const Stage after_run = op == Op::Rest ? Stage::Done : Stage::Literal;
      if ((stage_ == Stage::Start || stage_ == Stage::AfterPrefix) && literal_.empty() && !lead_) {
        // Whole leading components followed by any run at all are any run.
        if (cross) last_component_ = false;
        lead_ = true;
        lead_cross_ = cross;
        stage_ = after_run;
      } else if (stage_ == Stage::Literal) {
        trail_ = true;
        trail_cross_ = cross;
        stage_ = Stage::Done;
      } else {
        stage_ = Stage::General;
      }
      break;
    }
    case Op::RecursivePrefix:
      if (stage_ == Stage::Start) {
        stage_ = Stage::AfterPrefix;
        last_component_ = true;
      } else {
        stage_ = Stage::General;
      }
      break;
    case Op::AnyChar:
    case Op::Class:
      stage_ = Stage::General;
      break;
  }
  settle();
}

void WildcardProgram::Shape::add_literals(Slice at, bool has_slash) {
  if (stage_ != Stage::Start && stage_ != Stage::AfterPrefix && stage_ != Stage::Literal) {
    stage_ = Stage::General;
  } else {
    if (literal_.empty()) literal_.begin = at.begin;
    literal_.end = at.end;
    literal_has_slash_ = literal_has_slash_ || has_slash;
    stage_ = Stage::Literal;
  }
  settle();
}

void WildcardProgram::Shape::settle() {
  kind_ = Kind::None;
  if (stage_ == Stage::General || stage_ == Stage::AfterPrefix) return;
  if (last_component_) {
    // Only a pattern that can never match `/` is decided by the last
    // component alone.
    if (literal_has_slash_ || (lead_ && lead_cross_) || (trail_ && trail_cross_)) return;
  } else if (lead_ && trail_ && !lead_cross_ && !trail_cross_ && literal_has_slash_) {
    return;
  }
  kind_ = lead_ ? (trail_ ? Kind::Substring : Kind::Suffix) : (trail_ ? Kind::Prefix : Kind::Exact);
}

std::optional<bool> WildcardProgram::Shape::matches(std::string_view code, std::string_view text) const {
  if (kind_ == Kind::None) return std::nullopt;
  if (last_component_) text = last_component(text);
  // The literal's slice lies inside the code by construction.
  const std::string_view lit(code.data() + literal_.begin, literal_.size());
  switch (kind_) {
    case Kind::None:
      break;
    case Kind::Exact:
      return text == lit;
    case Kind::Suffix:
      return text.ends_with(lit) && (lead_cross_ || !has_slash(text.substr(0, text.size() - lit.size())));
    case Kind::Prefix:
      return text.starts_with(lit) && (trail_cross_ || !has_slash(text.substr(lit.size())));
    case Kind::Substring: {
      // Any occurrence will do; the first leaves the least before it, the
      // last the least after it.
      if (lead_cross_ && trail_cross_) return text.find(lit) != std::string_view::npos;
      if (!lead_cross_ && !trail_cross_) return !has_slash(text) && text.find(lit) != std::string_view::npos;
      if (!lead_cross_) {
        const std::size_t at = text.find(lit);
        return at != std::string_view::npos && !has_slash(text.substr(0, at));
      }
      const std::size_t at = text.rfind(lit);
      return at != std::string_view::npos && !has_slash(text.substr(at + lit.size()));
    }
  }
  return std::nullopt;
}

namespace {

// The byte that stands for a token other than a literal in the code: from
// 0xF5 up, bytes that never start the UTF-8 of a character up to U+10FFFF,
// so a literal's bytes are never taken for one. Op and crossing `/` make the
// byte, 0xF5 + 2 * (op - 1) + cross, at most 0xFE for the five ops; a
// class's is followed by its index, four bytes.
constexpr unsigned char kOpBase = 0xF5;

}  // namespace

unsigned char WildcardProgram::op_byte(Op op, bool cross_slash) {
  return static_cast<unsigned char>(kOpBase + 2 * (static_cast<unsigned>(op) - 1) + (cross_slash ? 1 : 0));
}

bool WildcardProgram::may_match_slash(const Token& token) {
  switch (token.op) {
    case Op::Literal:
      return token.ch == U'/';
    case Op::RecursivePrefix:
    case Op::Rest:
      return true;
    default:
      return token.cross_slash;
  }
}

void WildcardProgram::push(Token token) {
  const auto at = static_cast<std::uint32_t>(code_.size());
  const bool comparable_literal = token.op == Op::Literal && byte_comparable(token.ch);
  if (token.op == Op::Literal) {
    append_utf8(code_, token.ch);
  } else {
    code_.push_back(static_cast<char>(op_byte(token.op, token.cross_slash)));
    if (token.op == Op::Class) {
      for (int shift = 0; shift < 32; shift += 8) code_.push_back(static_cast<char>(token.class_index >> shift));
    }
  }
  const Slice bytes{at, static_cast<std::uint32_t>(code_.size())};
  last_op_ = token.op;
  last_cross_ = token.cross_slash;
  fast_.add(token.op, token.cross_slash, token.ch, bytes);
  ++token_count_;
  const bool run = !(token.op == Op::Literal || token.op == Op::AnyChar || token.op == Op::Class);
  if (run) unbounded_ = true;
  else ++min_chars_;
  if (!(token.op == Op::RecursivePrefix && at == 0)) {
    notes_.slash_after_prefix = notes_.slash_after_prefix || may_match_slash(token);
    notes_.run_after_prefix = notes_.run_after_prefix || run;
  }
  notes_.any_char = notes_.any_char || token.op == Op::AnyChar;
  if (affixes_.head_open) {
    if (comparable_literal) affixes_.head.end = bytes.end;
    else affixes_.head_open = false;
  }
  if (!affixes_.tail_closed) {
    if (!comparable_literal) affixes_.tail = {bytes.end, bytes.end};
    else if (affixes_.tail.empty()) affixes_.tail = bytes;
    else affixes_.tail.end = bytes.end;
    affixes_.tail_closed = token.op == Op::Rest;
  }
}

std::size_t WildcardProgram::heap_bytes() const {
  std::size_t bytes = core::heap_bytes_of(code_) + core::heap_bytes_of(classes_);
  for (const Class& c : classes_) bytes += core::heap_bytes_of(c.ranges);
  return bytes;
}

WildcardProgram::Token WildcardProgram::token_at(std::size_t& i) const {
  const auto* p = reinterpret_cast<const unsigned char*>(code_.data());
  const unsigned char c = p[i];
  if (c >= kOpBase) {
    const unsigned code = c - kOpBase;
    Token token{static_cast<Op>(code / 2 + 1), (code & 1) != 0, 0, 0};
    ++i;
    if (token.op == Op::Class) {
      for (int shift = 0; shift < 32; shift += 8) token.class_index |= std::uint32_t{p[i++]} << shift;
    }
    return token;
  }
  // A literal: the bytes append_utf8 wrote.
  return Token{Op::Literal, true, next_char(p, i), 0};
}

void WildcardProgram::decode_tokens(std::vector<Token>& out) const {
  out.clear();
  for (std::size_t i = 0; i < code_.size();) out.push_back(token_at(i));
}

namespace {

constexpr std::uint32_t kAnyByte = ~std::uint32_t{0};

}  // namespace

bool WildcardProgram::ascii_class(const Token& token) const {
  const Class& cls = classes_[token.class_index];
  return !cls.negated && std::ranges::all_of(cls.ranges, [](const Range& r) { return r.last < 0x80; });
}

std::uint32_t WildcardProgram::end_bytes(const Token& token, bool at_end) const {
  // A character other than U+FFFD that decoding finds at an end of a text
  // came whole from the bytes there; and an ASCII character always comes
  // from its own byte.
  if (token.op == Op::Literal && byte_comparable(token.ch)) {
    std::string bytes;
    append_utf8(bytes, token.ch);
    return Outline::bit(static_cast<unsigned char>(at_end ? bytes.back() : bytes.front()));
  }
  if (token.op == Op::Class && ascii_class(token)) {
    // A range's bits in one step: a class may hold as many ranges as its
    // line has room for.
    std::uint32_t bits = 0;
    for (const Range& r : classes_[token.class_index].ranges) {
      if (r.last - r.first >= 31) return kAnyByte;
      const std::uint32_t run = (std::uint32_t{2} << (r.last - r.first)) - 1;
      bits |= std::rotl(run, static_cast<int>(r.first % 32));
    }
    return bits;
  }
  return kAnyByte;
}

WildcardProgram::Outline WildcardProgram::outline() const {
  const auto* p = reinterpret_cast<const unsigned char*>(code_.data());
  const std::size_t n = code_.size();
  const bool opens_with_prefix = n > 0 && p[0] == op_byte(Op::RecursivePrefix, true);
  Outline out;
  out.last_component = opens_with_prefix && !notes_.slash_after_prefix;
  // Where the whole text decides, an opening prefix is a run like any other.
  const bool prefix_counts = opens_with_prefix && !out.last_component;
  out.min_bytes = min_chars_;
  if (!prefix_counts && !notes_.run_after_prefix) {
    // A token that consumes a character takes at most four bytes of text,
    // and no more than its code holds unless it matches any character.
    const std::size_t code_bytes = n - (opens_with_prefix ? 1 : 0);
    out.max_bytes = notes_.any_char ? 4 * out.min_bytes : std::min(4 * out.min_bytes, code_bytes);
  }
  // What the token whose code starts at `at` asks of an end; an ASCII
  // literal, the common case, is its own byte.
  const auto end_bits = [&](std::size_t at, bool at_end) {
    return p[at] < 0x80 ? Outline::bit(p[at]) : end_bytes(token_at(at), at_end);
  };
  if (const std::size_t first = opens_with_prefix ? 1 : 0; !prefix_counts && first < n) {
    out.first_bytes = end_bits(first, false);
  }
  // The last token, found back from the end of the code by its kind.
  std::size_t last = n;
  if (last_op_ == Op::Literal && n > 0) {
    for (last = n - 1; last > 0 && n - last < 4 && (p[last] & 0xC0) == 0x80;) --last;
  } else if (last_op_ == Op::Class) {
    last = n - 5;
  }
  if (last < n) out.last_bytes = end_bits(last, true);
  return out;
}

void WildcardProgram::literal(char32_t c) { push({Op::Literal, true, c, 0}); }

void WildcardProgram::ascii_literals(std::string_view run) {
  if (run.empty()) return;
  // What pushing each character would do, done once for the run: the
  // characters are ASCII, so each is its own byte and compares as one.
  const auto at = static_cast<std::uint32_t>(code_.size());
  code_.append(run);
  const Slice bytes{at, static_cast<std::uint32_t>(code_.size())};
  last_op_ = Op::Literal;
  const bool slash = run.find('/') != std::string_view::npos;
  fast_.add_literals(bytes, slash);
  notes_.slash_after_prefix = notes_.slash_after_prefix || slash;
  token_count_ += static_cast<std::uint32_t>(run.size());
  min_chars_ += static_cast<std::uint32_t>(run.size());
  if (affixes_.head_open) affixes_.head.end = bytes.end;
  if (!affixes_.tail_closed) {
    if (affixes_.tail.empty()) affixes_.tail = bytes;
    else affixes_.tail.end = bytes.end;
  }
}

void WildcardProgram::any_char(bool cross_slash) { push({Op::AnyChar, cross_slash, 0, 0}); }

void WildcardProgram::any_run(bool cross_slash) {
  // Adjacent runs match what one run matches; keeping one bounds the work.
  if (last_op_ == Op::AnyRun && last_cross_ == cross_slash) return;
  push({Op::AnyRun, cross_slash, 0, 0});
}

void WildcardProgram::recursive_prefix() {
  if (last_op_ == Op::RecursivePrefix) return;
  push({Op::RecursivePrefix, true, 0, 0});
}

void WildcardProgram::rest() { push({Op::Rest, true, 0, 0}); }

void WildcardProgram::char_class(std::vector<Range> ranges, bool negated, bool cross_slash) {
  classes_.push_back({std::move(ranges), negated});
  push({Op::Class, cross_slash, 0, static_cast<std::uint32_t>(classes_.size() - 1)});
}

std::optional<bool> WildcardProgram::matches_bytes(std::string_view text) const {
  if (!fits(text.size())) return false;
  return fitting_bytes_verdict(text);
}

std::optional<bool> WildcardProgram::fitting_bytes_verdict(std::string_view text) const {
  if (const auto verdict = fast_.matches(code_, text)) return verdict;
  if (!text.starts_with(slice(affixes_.head)) || !text.ends_with(slice(affixes_.tail))) return false;
  return std::nullopt;
}

bool WildcardProgram::matches_utf8(std::string_view text) const {
  if (const auto verdict = matches_bytes(text)) return *verdict;
  return matches(decode_utf8(text));
}

bool WildcardProgram::class_matches(const Token& token, char32_t c) const {
  if (c == U'/' && !token.cross_slash) return false;
  const Class& cls = classes_[token.class_index];
  bool inside = false;
  for (const Range& r : cls.ranges) {
    if (c >= r.first && c <= r.last) {
      inside = true;
      break;
    }
  }
  return inside != cls.negated;
}

// Dynamic programming over (token, text position), one row per token from the
// last to the first: at worst tokens x text steps, never exponential however
// many wildcards a pattern holds. Row entry j says whether the tokens from
// this one on match the text from j on. Only the span of a row between its
// first and last true entry is kept up to date (the rest reads as false), so
// a token that consumes one character costs that span alone, and a row with
// no true entry ends the match: most texts a pattern misses fail within the
// last few tokens. The rows are reused from match to match.
bool WildcardProgram::matches(std::u32string_view text) const {
  const std::size_t n = text.size();
  if (n < min_chars_ || (!unbounded_ && n != min_chars_)) return false;
  thread_local std::vector<Token> tokens;
  decode_tokens(tokens);
  thread_local std::vector<char> next_row, cur_row;
  if (next_row.size() < n + 1) {
    next_row.resize(n + 1);
    cur_row.resize(n + 1);
  }
  char* next = next_row.data();
  char* cur = cur_row.data();
  // The true entries of `next` lie in [lo, hi].
  std::size_t lo = n, hi = n;
  next[n] = 1;  // the empty remainder of the pattern matches only the end of the text
  for (std::size_t t = tokens.size(); t-- > 0;) {
    const Token& token = tokens[t];
    auto next_at = [&](std::size_t j) { return j >= lo && j <= hi && next[j]; };
    std::size_t from = 0, to = 0;  // the span of `cur` written below
    switch (token.op) {
      case Op::Literal:
      case Op::AnyChar:
      case Op::Class: {
        if (lo == 0 && hi == 0) return false;  // only the empty remainder is left: nothing to consume
        from = lo == 0 ? 0 : lo - 1;
        to = hi == 0 ? 0 : hi - 1;
        for (std::size_t j = from; j <= to; ++j) {
          const char32_t c = text[j];
          const bool takes = token.op == Op::Literal   ? c == token.ch
                             : token.op == Op::AnyChar ? (token.cross_slash || c != U'/')
                                                       : class_matches(token, c);
          cur[j] = takes && next_at(j + 1);
        }
        break;
      }
      case Op::AnyRun: {
        from = 0;
        to = hi;
        bool run = false;  // cur[j + 1]
        for (std::size_t j = hi + 1; j-- > 0;) {
          run = next_at(j) || (run && (token.cross_slash || text[j] != U'/'));
          cur[j] = run;
        }
        break;
      }
      case Op::RecursivePrefix: {
        // A prefix of whole components is any run that ends with `/`.
        from = 0;
        to = hi;
        bool ends_at_slash_later = false;
        for (std::size_t j = hi + 1; j-- > 0;) {
          ends_at_slash_later = ends_at_slash_later || (j < n && text[j] == U'/' && next_at(j + 1));
          cur[j] = next_at(j) || ends_at_slash_later;
        }
        break;
      }
      case Op::Rest:
        from = 0;
        to = n;
        for (std::size_t j = 0; j <= n; ++j) cur[j] = 1;
        break;
    }
    while (from <= to && !cur[from]) ++from;
    if (from > to) return false;
    while (!cur[to]) --to;
    std::swap(cur, next);
    lo = from;
    hi = to;
  }
  return lo == 0 && next[0] != 0;
}

}  // namespace kolma::atlas
