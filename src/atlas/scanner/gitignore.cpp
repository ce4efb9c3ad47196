#include "atlas/scanner/gitignore.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "atlas/scanner/file_bytes.hpp"
#include "core/utf8.hpp"

namespace kolma::atlas {
namespace {

using Range = WildcardProgram::Range;

constexpr std::size_t kLongestPath = PATH_MAX;

// A line's characters: its bytes when it is ASCII, the common case, which
// spares decoding it; else its decoded characters.
char32_t as_char(char c) { return static_cast<unsigned char>(c); }
char32_t as_char(char32_t c) { return c; }

template <class Chars>
bool equals_ascii(Chars chars, std::string_view ascii) {
  if (chars.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (as_char(chars[i]) != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

// The POSIX bracket expressions git's matcher knows, over ASCII.
template <class Chars>
bool posix_class(Chars name, std::vector<Range>& out) {
  struct Named {
    std::string_view name;
    std::vector<Range> ranges;
  };
  static const Named kClasses[] = {
      {"alnum", {{U'0', U'9'}, {U'A', U'Z'}, {U'a', U'z'}}},
      {"alpha", {{U'A', U'Z'}, {U'a', U'z'}}},
      {"blank", {{U' ', U' '}, {U'\t', U'\t'}}},
      {"cntrl", {{0x00, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{U'0', U'9'}}},
      {"graph", {{0x21, 0x7E}}},
      {"lower", {{U'a', U'z'}}},
      {"print", {{0x20, 0x7E}}},
      {"punct", {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}},
      {"space", {{U'\t', U'\r'}, {U' ', U' '}}},
      {"upper", {{U'A', U'Z'}}},
      {"xdigit", {{U'0', U'9'}, {U'A', U'F'}, {U'a', U'f'}}},
  };
  for (const Named& c : kClasses) {
    if (equals_ascii(name, c.name)) {
      out.insert(out.end(), c.ranges.begin(), c.ranges.end());
      return true;
    }
  }
  return false;
}

// Parses a bracket class starting at `chars[i] == '['`; returns the index
// after the closing `]`, or nothing when the class is not closed or names an
// unknown POSIX class.
template <class Chars>
std::optional<std::size_t> parse_class(Chars chars, std::size_t i, WildcardProgram& program) {
  const std::size_t n = chars.size();
  std::size_t k = i + 1;
  bool negated = false;
  if (k < n && (chars[k] == '!' || chars[k] == '^')) {
    negated = true;
    ++k;
  }
  std::vector<Range> ranges;
  bool first = true;
  auto take_char = [&](std::size_t& at) {
    if (chars[at] == '\\' && at + 1 < n) {
      at += 2;
      return as_char(chars[at - 1]);
    }
    return as_char(chars[at++]);
  };
  while (k < n) {
    if (chars[k] == ']' && !first) {
      program.char_class(std::move(ranges), negated, false);
      return k + 1;
    }
    first = false;
    if (chars[k] == '[' && k + 1 < n && chars[k + 1] == ':') {
      // The name runs to the first `]`; without a `:` just before that, the
      // `[` is a member like any other, as git reads it.
      const std::size_t name_start = k + 2;
      std::size_t close = name_start;
      while (close < n && chars[close] != ']') ++close;
      if (close == n) return std::nullopt;
      if (close > name_start && chars[close - 1] == ':') {
        if (!posix_class(chars.substr(name_start, close - 1 - name_start), ranges)) return std::nullopt;
        k = close + 1;
        continue;
      }
    }
    const char32_t lo = take_char(k);
    if (k + 1 < n && chars[k] == '-' && chars[k + 1] != ']') {
      ++k;
      const char32_t hi = take_char(k);
      // git matches a range's first character before it reads the rest:
      // a reversed range holds that character alone.
      ranges.push_back({lo, std::max(lo, hi)});
    } else {
      ranges.push_back({lo, lo});
    }
  }
  return std::nullopt;
}

// Drops trailing spaces that are not escaped by an odd run of backslashes.
// Only spaces, as git trims: a tab stays, a character of the pattern. On
// bytes: a space or a backslash is never part of a longer UTF-8 sequence,
// nor of what decoding makes of an invalid one.
std::string_view trim_trailing_spaces(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

// What a byte of an ASCII line is to the compiler: a character that stands
// for itself, or one that starts something else (an escape, a wildcard, a
// class). Looked up rather than compared four times over: most of a rule
// file's bytes are plain.
constexpr std::array<bool, 256> kStartsToken = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {'\\', '?', '*', '['}) table[c] = true;
  return table;
}();

bool is_ascii(std::string_view text) {
  // Eight bytes at a time: no byte of them has its top bit set.
  constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & kTopBits) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// The pattern of a rule, `body` being the line without its `!`, its trailing
// `/` and its leading `/`; false when it is no valid pattern or can never
// match a path the walk meets.
template <class Chars>
bool compile(Chars body, bool anchored, WildcardProgram& program) {
  program.reserve(body.size() + (anchored ? 0 : 1));
  // Without a `/` the pattern names an entry at any depth.
  if (!anchored) program.recursive_prefix();
  const std::size_t n = body.size();
  std::size_t i = 0;
  // The walk never meets a path longer than the system's limit, so a
  // pattern that needs more characters than that can never match: it is
  // dropped as soon as it does, before the rest of it costs anything.
  while (i < n && program.min_chars() <= kLongestPath) {
    const auto c = body[i];
    if (c == '\\') {
      // A backslash that ends the pattern escapes nothing: git never
      // matches such a rule.
      if (i + 1 == n) return false;
      program.literal(as_char(body[i + 1]));
      i += 2;
    } else if (c == '?') {
      program.any_char(false);
      ++i;
    } else if (c == '*') {
      const std::size_t run_start = i;
      while (i < n && body[i] == '*') ++i;
      const bool whole_component =
          i - run_start >= 2 && (run_start == 0 || body[run_start - 1] == '/') && (i == n || body[i] == '/');
      if (!whole_component) {
        program.any_run(false);
      } else if (i < n) {
        program.recursive_prefix();
        ++i;  // the `/` after `**`
      } else {
        program.rest();
      }
    } else if (c == '[') {
      const auto after = parse_class(body, i, program);
      if (!after) return false;
      i = *after;
    } else if constexpr (std::is_same_v<Chars, std::string_view>) {
      // A run of plain ASCII characters goes in whole.
      std::size_t end = i + 1;
      while (end < n && !kStartsToken[static_cast<unsigned char>(body[end])]) ++end;
      program.ascii_literals(body.substr(i, end - i));
      i = end;
    } else {
      program.literal(as_char(c));
      ++i;
    }
  }
  return program.min_chars() <= kLongestPath;
}

}  // namespace

Gitignore Gitignore::parse(std::string_view text, WalkLimits* limits) {
  return parse(text, limits, std::numeric_limits<std::uint64_t>::max()).value_or(Gitignore{});
}

std::optional<Gitignore> Gitignore::parse(std::string_view text, WalkLimits* limits, std::uint64_t room) {
  Gitignore out;
  // Some editors open a file with a UTF-8 byte-order mark; git reads the
  // rules from after it.
  text = core::without_utf8_bom(text);
  // Decoded characters of a line that is not ASCII, reused from line to line.
  std::u32string decoded;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (limits != nullptr && !limits->spend(kUnitsPerRuleLine + kUnitsPerRuleByte * (end - start))) break;
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // git holds a line as a C string: a NUL ends its rule, whatever follows
    // it (a CR only ends the line just before its LF).
    raw = raw.substr(0, raw.find('\0'));

    std::string_view line = trim_trailing_spaces(raw);
    if (line.empty() || line.front() == '#') continue;

    Rule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    // A final `/` is taken off whatever precedes it, as git does: `a\\/`
    // names the directories `a\`, and `a\/` leaves a pattern ending in a
    // lone backslash, which matches nothing.
    const bool dir_only = !line.empty() && line.back() == '/';
    if (dir_only) line.remove_suffix(1);
    const bool anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;

    bool valid;
    if (is_ascii(line)) {
      valid = compile(line, anchored, rule.program);
    } else {
      decoded = decode_utf8(line);
      valid = compile(std::u32string_view(decoded), anchored, rule.program);
    }
    if (!valid) continue;
    rule.cost_per_char = static_cast<std::uint32_t>(rule.program.match_cost(0));
    // Asked before anything grows: the room bounds the memory at its peak.
    const std::uint64_t heap = rule.program.heap_bytes();
    if (out.held_bytes_with(heap) > room) return std::nullopt;
    out.rule_heap_bytes_ += heap;
    out.gates_.push_back(Gate::of(rule.program.outline(), dir_only, out.gates_.empty() ? nullptr : &out.gates_.back()));
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

std::uint64_t Gitignore::held_bytes() const {
  return rules_.capacity_bytes() + gates_.capacity_bytes() + rule_heap_bytes_;
}

std::uint64_t Gitignore::held_bytes_with(std::uint64_t heap) const {
  return rules_.capacity_bytes_after_push() + gates_.capacity_bytes_after_push() + rule_heap_bytes_ + heap;
}

std::expected<Gitignore, int> Gitignore::load(const std::filesystem::path& file, const core::ProjectFiles* project,
                                              WalkLimits* limits, std::uint64_t room) {
  return load(FilePlace::at(file), project, limits, room);
}

std::expected<Gitignore, int> Gitignore::load(const FilePlace& file, const core::ProjectFiles* project,
                                              WalkLimits* limits, std::uint64_t room) {
  const FileBytes read = read_file_bytes(file, project, limits);
  if (read.failed()) return std::unexpected(read.error);
  if (!read.bytes) return Gitignore{};
  auto rules = parse(*read.bytes, limits, room);
  if (limits != nullptr && limits->stopped()) return std::unexpected(FileBytes::cut_short().error);
  if (!rules) return std::unexpected(kRulesPastRoom);
  return std::move(*rules);
}

Gitignore::Glance::Glance(std::string_view path) {
  const auto part = [](std::string_view text) {
    return Part{static_cast<std::uint16_t>(std::min(text.size(), Gate::kUnbounded)),
                text.empty() ? static_cast<unsigned char>(0) : static_cast<unsigned char>(text.front())};
  };
  whole = part(path);
  name = part(last_component(path));
  last = path.empty() ? 0 : static_cast<unsigned char>(path.back());
}

Gitignore::Gate Gitignore::Gate::of(const WildcardProgram::Outline& outline, bool dir_only, const Gate* before) {
  // Parsing drops a rule that needs more characters than any path holds,
  // so its bounds fit, a bounded rule's below kUnbounded.
  static_assert(4 * (kLongestPath + 1) < kUnbounded);
  const auto min_bytes = static_cast<std::uint16_t>(outline.min_bytes);
  return Gate{outline.first_bytes,
              outline.last_bytes,
              min_bytes,
              static_cast<std::uint16_t>(std::min(outline.max_bytes, kUnbounded)),
              before == nullptr ? min_bytes : std::min(min_bytes, before->fewest_so_far),
              dir_only,
              outline.last_component};
}

IgnoreMatch Gitignore::matched(std::u32string_view relative, bool is_dir) const {
  for (std::size_t i = rules_.size(); i-- > 0;) {
    if (gates_[i].dir_only && !is_dir) continue;
    const Rule& rule = rules_[i];
    if (rule.program.matches(relative)) return rule.negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

IgnoreMatch Gitignore::matched(std::string_view relative, bool is_dir, WalkLimits* limits) const {
  MatchText text(relative);
  const Glance glance(relative);
  const std::uint64_t span = relative.size() + 1;
  for (std::size_t b = gates_.block_count(); b-- > 0;) {
    const std::span<const Gate> gates = gates_.block(b);
    for (std::size_t j = gates.size(); j-- > 0;) {
      const Gate& gate = gates[j];
      if (gate.fewest_so_far > relative.size()) return IgnoreMatch::None;
      // A rule passed over at its gate costs about a unit.
      if (!gate.admits(glance, is_dir)) {
        if (limits != nullptr && !limits->spend(1)) return IgnoreMatch::Ignore;
        continue;
      }
      const Rule& rule = rules_[b * decltype(gates_)::kBlockSize + j];
      if (limits != nullptr && !limits->spend(span * rule.cost_per_char)) return IgnoreMatch::Ignore;
      if (rule.program.matches(text)) return rule.negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
  }
  return IgnoreMatch::None;
}

}  // namespace kolma::atlas
