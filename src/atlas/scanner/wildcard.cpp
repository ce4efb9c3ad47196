#include "atlas/scanner/wildcard.hpp"

#include "core/utf8.hpp"

namespace kolma::atlas {

std::u32string decode_utf8(std::string_view text) {
  const std::string valid = core::lossy_utf8(text);
  std::u32string out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const std::size_t n = valid.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if (c < 0xE0) {
      out.push_back(static_cast<char32_t>(((c & 0x1F) << 6) | (p[i + 1] & 0x3F)));
      i += 2;
    } else if (c < 0xF0) {
      out.push_back(static_cast<char32_t>(((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F)));
      i += 3;
    } else {
      out.push_back(static_cast<char32_t>(((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) |
                                          ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F)));
      i += 4;
    }
  }
  return out;
}

void WildcardProgram::literal(char32_t c) { tokens_.push_back({Op::Literal, true, c, 0}); }

void WildcardProgram::any_char(bool cross_slash) { tokens_.push_back({Op::AnyChar, cross_slash, 0, 0}); }

void WildcardProgram::any_run(bool cross_slash) {
  // Adjacent runs match what one run matches; keeping one bounds the work.
  if (!tokens_.empty() && tokens_.back().op == Op::AnyRun && tokens_.back().cross_slash == cross_slash) return;
  tokens_.push_back({Op::AnyRun, cross_slash, 0, 0});
}

void WildcardProgram::recursive_prefix() {
  if (!tokens_.empty() && tokens_.back().op == Op::RecursivePrefix) return;
  tokens_.push_back({Op::RecursivePrefix, true, 0, 0});
}

void WildcardProgram::rest() { tokens_.push_back({Op::Rest, true, 0, 0}); }

void WildcardProgram::char_class(std::vector<Range> ranges, bool negated, bool cross_slash) {
  classes_.push_back({std::move(ranges), negated});
  tokens_.push_back({Op::Class, cross_slash, 0, static_cast<std::uint32_t>(classes_.size() - 1)});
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
// last to the first: at worst tokens × text steps, never exponential however
// many wildcards a pattern holds.
bool WildcardProgram::matches(std::u32string_view text) const {
  const std::size_t n = text.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;  // the empty remainder of the pattern matches only the end of the text
  for (std::size_t t = tokens_.size(); t-- > 0;) {
    const Token& token = tokens_[t];
    switch (token.op) {
      case Op::Literal:
        cur[n] = 0;
        for (std::size_t j = 0; j < n; ++j) cur[j] = text[j] == token.ch && next[j + 1];
        break;
      case Op::AnyChar:
        cur[n] = 0;
        for (std::size_t j = 0; j < n; ++j) cur[j] = (token.cross_slash || text[j] != U'/') && next[j + 1];
        break;
      case Op::Class:
        cur[n] = 0;
        for (std::size_t j = 0; j < n; ++j) cur[j] = class_matches(token, text[j]) && next[j + 1];
        break;
      case Op::AnyRun:
        cur[n] = next[n];
        for (std::size_t j = n; j-- > 0;) {
          cur[j] = next[j] || ((token.cross_slash || text[j] != U'/') && cur[j + 1]);
        }
        break;
      case Op::RecursivePrefix: {
        // A prefix of whole components is any run that ends with `/`.
        bool ends_at_slash_later = false;
        cur[n] = next[n];
        for (std::size_t j = n; j-- > 0;) {
          ends_at_slash_later = ends_at_slash_later || (text[j] == U'/' && next[j + 1]);
          cur[j] = next[j] || ends_at_slash_later;
        }
        break;
      }
      case Op::Rest:
        for (std::size_t j = 0; j <= n; ++j) cur[j] = 1;
        break;
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

}  // namespace kolma::atlas
