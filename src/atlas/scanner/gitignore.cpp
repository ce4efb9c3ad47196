#include "atlas/scanner/gitignore.hpp"

#include <climits>
#include <optional>

#include "atlas/scanner/file_bytes.hpp"

namespace kolma::atlas {
namespace {

using Range = WildcardProgram::Range;

constexpr std::size_t kLongestPath = PATH_MAX;

// The POSIX bracket expressions git's matcher knows, over ASCII.
bool posix_class(std::u32string_view name, std::vector<Range>& out) {
  struct Named {
    std::u32string_view name;
    std::vector<Range> ranges;
  };
  static const Named kClasses[] = {
      {U"alnum", {{U'0', U'9'}, {U'A', U'Z'}, {U'a', U'z'}}},
      {U"alpha", {{U'A', U'Z'}, {U'a', U'z'}}},
      {U"blank", {{U' ', U' '}, {U'\t', U'\t'}}},
      {U"cntrl", {{0x00, 0x1F}, {0x7F, 0x7F}}},
      {U"digit", {{U'0', U'9'}}},
      {U"graph", {{0x21, 0x7E}}},
      {U"lower", {{U'a', U'z'}}},
      {U"print", {{0x20, 0x7E}}},
      {U"punct", {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}},
      {U"space", {{U'\t', U'\r'}, {U' ', U' '}}},
      {U"upper", {{U'A', U'Z'}}},
      {U"xdigit", {{U'0', U'9'}, {U'A', U'F'}, {U'a', U'f'}}},
  };
  for (const Named& c : kClasses) {
    if (c.name == name) {
      out.insert(out.end(), c.ranges.begin(), c.ranges.end());
      return true;
    }
  }
  return false;
}

// Parses a bracket class starting at `chars[i] == '['`; returns the index
// after the closing `]`, or nothing when the class is not closed or names an
// unknown POSIX class.
std::optional<std::size_t> parse_class(std::u32string_view chars, std::size_t i, WildcardProgram& program) {
  const std::size_t n = chars.size();
  std::size_t k = i + 1;
  bool negated = false;
  if (k < n && (chars[k] == U'!' || chars[k] == U'^')) {
    negated = true;
    ++k;
  }
  std::vector<Range> ranges;
  bool first = true;
  auto take_char = [&](std::size_t& at) {
    if (chars[at] == U'\\' && at + 1 < n) {
      at += 2;
      return chars[at - 1];
    }
    return chars[at++];
  };
  while (k < n) {
    if (chars[k] == U']' && !first) {
      program.char_class(std::move(ranges), negated, false);
      return k + 1;
    }
    first = false;
    if (chars[k] == U'[' && k + 1 < n && chars[k + 1] == U':') {
      const std::size_t name_start = k + 2;
      std::size_t end = name_start;
      while (end + 1 < n && !(chars[end] == U':' && chars[end + 1] == U']')) ++end;
      if (end + 1 >= n) return std::nullopt;
      if (!posix_class(chars.substr(name_start, end - name_start), ranges)) return std::nullopt;
      k = end + 2;
      continue;
    }
    const char32_t lo = take_char(k);
    if (k + 1 < n && chars[k] == U'-' && chars[k + 1] != U']') {
      ++k;
      const char32_t hi = take_char(k);
      ranges.push_back({lo, hi});
    } else {
      ranges.push_back({lo, lo});
    }
  }
  return std::nullopt;
}

// Drops trailing blanks that are not escaped by an odd run of backslashes.
void trim_trailing_blanks(std::u32string& line) {
  while (!line.empty() && (line.back() == U' ' || line.back() == U'\t')) {
    std::size_t backslashes = 0;
    for (std::size_t k = line.size() - 1; k > 0 && line[k - 1] == U'\\'; --k) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.pop_back();
  }
}

}  // namespace

Gitignore Gitignore::parse(std::string_view text, WalkLimits* limits) {
  Gitignore out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (limits != nullptr && !limits->spend(kUnitsPerRuleLine + kUnitsPerRuleByte * (end - start))) return out;
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    std::u32string line = decode_utf8(raw);
    trim_trailing_blanks(line);
    if (line.empty() || line.front() == U'#') continue;

    Rule rule;
    std::u32string_view body = line;
    if (body.front() == U'!') {
      rule.negated = true;
      body.remove_prefix(1);
    }
    if (!body.empty() && body.back() == U'/' && !(body.size() >= 2 && body[body.size() - 2] == U'\\')) {
      rule.dir_only = true;
      body.remove_suffix(1);
    }
    const bool anchored = body.find(U'/') != std::u32string_view::npos;
    if (!body.empty() && body.front() == U'/') body.remove_prefix(1);
    if (body.empty()) continue;

    WildcardProgram& program = rule.program;
    // Without a `/` the pattern names an entry at any depth.
    if (!anchored) program.recursive_prefix();
    bool valid = true;
    const std::size_t n = body.size();
    std::size_t i = 0;
    // The walk never meets a path longer than the system's limit, so a
    // pattern that needs more characters than that can never match: it is
    // dropped as soon as it does, before the rest of it costs anything.
    while (i < n && valid && program.min_chars() <= kLongestPath) {
      const char32_t c = body[i];
      if (c == U'\\') {
        program.literal(i + 1 < n ? body[i + 1] : U'\\');
        i += 2;
      } else if (c == U'?') {
        program.any_char(false);
        ++i;
      } else if (c == U'*') {
        const std::size_t run_start = i;
        while (i < n && body[i] == U'*') ++i;
        const bool whole_component = i - run_start >= 2 && (run_start == 0 || body[run_start - 1] == U'/') &&
                                     (i == n || body[i] == U'/');
        if (!whole_component) {
          program.any_run(false);
        } else if (i < n) {
          program.recursive_prefix();
          ++i;  // the `/` after `**`
        } else {
          program.rest();
        }
      } else if (c == U'[') {
        const auto after = parse_class(body, i, program);
        if (!after) valid = false;
        else i = *after;
      } else {
        program.literal(c);
        ++i;
      }
    }
    if (valid && program.min_chars() <= kLongestPath) {
      rule.cost_per_char = program.match_cost(0);
      out.rules_.push_back(std::move(rule));
    }
  }
  return out;
}

std::expected<Gitignore, int> Gitignore::load(const std::filesystem::path& file, const core::ProjectFiles* project,
                                              WalkLimits* limits) {
  return load(FilePlace::at(file), project, limits);
}

std::expected<Gitignore, int> Gitignore::load(const FilePlace& file, const core::ProjectFiles* project,
                                              WalkLimits* limits) {
  const FileBytes read = read_file_bytes(file, project, limits);
  if (read.failed()) return std::unexpected(read.error);
  if (!read.bytes) return Gitignore{};
  Gitignore rules = parse(*read.bytes, limits);
  if (limits != nullptr && limits->stopped()) return std::unexpected(FileBytes::cut_short().error);
  return rules;
}

IgnoreMatch Gitignore::matched(std::u32string_view relative, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->program.matches(relative)) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

IgnoreMatch Gitignore::matched(std::string_view relative, bool is_dir, WalkLimits* limits) const {
  MatchText text(relative);
  const std::uint64_t span = relative.size() + 1;
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (limits != nullptr && !limits->spend(span * it->cost_per_char)) return IgnoreMatch::Ignore;
    if (it->program.matches(text)) return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace kolma::atlas
