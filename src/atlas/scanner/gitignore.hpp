// The rules of one gitignore-syntax file (.gitignore, .ignore, .kolmaignore,
// .git/info/exclude, the global excludes file), matched against paths below
// the file's own directory. Which files apply where, and how their verdicts
// combine, is the walker's business; this type knows one file only.
//
// Syntax, as git reads it: a leading UTF-8 byte-order mark, blank lines and
// `#` lines are skipped; a NUL byte ends its line's rule; trailing spaces
// are dropped unless escaped with `\`; `!` negates (re-includes); a trailing
// `/` matches directories only; a pattern with a `/` before its end is
// anchored to the file's directory, one without matches a name at any
// depth; `*`, `?` and `[...]` never match `/`;
// `**/`, `/**/` and a final `/**` span whole directories; `\` escapes the
// next character. The last matching rule of the file decides. Matching is
// case-sensitive, and `?` and a class match one character where git matches
// one byte.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "atlas/scanner/file_bytes.hpp"
#include "atlas/scanner/walk_limits.hpp"
#include "atlas/scanner/wildcard.hpp"
#include "core/block_vector.hpp"
#include "core/project_files.hpp"

namespace kolma::atlas {

enum class IgnoreMatch { None, Ignore, Whitelist };

// What Gitignore::load fails with when the rules would not fit the room
// given: negative, so never taken for an error of the system's.
inline constexpr int kRulesPastRoom = -1;

class Gitignore {
 public:
  Gitignore() = default;

  // Rules from the file's text; lines that are not valid patterns (an
  // unclosed `[`) are dropped, as git never matches them. Each line is
  // charged to `limits` when given: once they are spent the rules parsed so
  // far are returned, which the caller must not take for the file's.
  static Gitignore parse(std::string_view text, WalkLimits* limits = nullptr);
  // The same, or nothing once the rules would hold more than `room` bytes
  // of memory (see held_bytes): the file's rules are then not known.
  static std::optional<Gitignore> parse(std::string_view text, WalkLimits* limits, std::uint64_t room);
  // Rules from a file; a missing file has none, and so has one that is not
  // a file to consult or a link `project` does not let be read (see
  // read_file_bytes). A file that is there but cannot be read is its error;
  // so is one whose reading `limits` cut short (ECANCELED, with the limits
  // spent: ask them), and one whose rules would hold more than `room` bytes
  // (kRulesPastRoom).
  static std::expected<Gitignore, int> load(const std::filesystem::path& file,
                                            const core::ProjectFiles* project = nullptr,
                                            WalkLimits* limits = nullptr,
                                            std::uint64_t room = std::numeric_limits<std::uint64_t>::max());
  static std::expected<Gitignore, int> load(const FilePlace& file, const core::ProjectFiles* project = nullptr,
                                            WalkLimits* limits = nullptr,
                                            std::uint64_t room = std::numeric_limits<std::uint64_t>::max());

  // `relative`: the path below the file's directory, `/`-separated, no
  // leading `/`. `is_dir`: whether the path names a directory.
  IgnoreMatch matched(std::u32string_view relative, bool is_dir) const;
  // The same verdict for UTF-8 text (invalid sequences read as U+FFFD),
  // decoding it only if some rule cannot be matched on the bytes. Each rule
  // tried is charged to `limits` when given; once they are spent the answer
  // is Ignore, which the caller must not trust (see walk_limits.hpp).
  IgnoreMatch matched(std::string_view relative, bool is_dir, WalkLimits* limits = nullptr) const;

  bool empty() const { return rules_.empty(); }
  std::size_t size() const { return rules_.size(); }
  // The memory the rules hold, room for rules to come included: what a walk
  // counts against the bound on the rules it holds at once.
  std::uint64_t held_bytes() const;

 private:
  struct Rule {
    WildcardProgram program;
    bool negated = false;
    // What matching it costs per character of a path (see
    // WildcardProgram::match_cost), kept so that charging it costs a product.
    std::uint32_t cost_per_char = 1;
  };
  // What a gate looks at in a path: its length and end bytes, and those of
  // its last component; found once for all the rules it meets.
  struct Glance {
    struct Part {
      std::uint16_t bytes;  // at most Gate::kUnbounded
      unsigned char first;  // 0 when empty: no path holds a NUL
    };
    explicit Glance(std::string_view path);
    Part whole;
    Part name;
    unsigned char last;
  };
  // What tells whether a rule may apply to a path without reading the rule:
  // whether it names directories only, and its program's outline (see
  // WildcardProgram::Outline). Most rules a path meets fail here, so the
  // gates are kept apart from the rules, a few bytes each side by side, and
  // a path runs through a large file's rules at the speed of memory.
  struct Gate {
    // The max_bytes of a rule that admits texts of any length; the lengths
    // of a path are counted up to it.
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::uint16_t>::max();
    // `before`: the gate of the rule before, if any.
    static Gate of(const WildcardProgram::Outline& outline, bool dir_only, const Gate* before);
    bool admits(const Glance& path, bool is_dir) const {
      const Glance::Part& part = last_component ? path.name : path.whole;
      return (is_dir || !dir_only) && part.bytes >= min_bytes && part.bytes <= max_bytes &&
             (first_bytes & WildcardProgram::Outline::bit(part.first)) != 0 &&
             (last_bytes & WildcardProgram::Outline::bit(path.last)) != 0;
    }

    std::uint32_t first_bytes;
    std::uint32_t last_bytes;
    std::uint16_t min_bytes;  // a rule needs at most PATH_MAX + 1 characters
    std::uint16_t max_bytes;
    // The least min_bytes of this rule and every rule before it: a path
    // shorter than that fits none of the rules left, so running through the
    // rules from the last ends there. A file of long rules, however many,
    // costs a short path one look.
    std::uint16_t fewest_so_far;
    bool dir_only;
    bool last_component;
  };

  // What held_bytes() comes to once one more rule is in, its program
  // holding `heap` bytes.
  std::uint64_t held_bytes_with(std::uint64_t heap) const;

  // Neither rules nor gates move as they grow: a file of millions of rules
  // would otherwise hold old and new arrays at once, and copy them in a
  // pause nothing cuts short. Gates are a few bytes each and run through in
  // order, so they lie side by side, a block at a time, apart from the
  // rules.
  core::BlockVector<Rule> rules_;
  core::BlockVector<Gate> gates_;  // one per rule, in the same order
  std::uint64_t rule_heap_bytes_ = 0;  // what the rules' programs hold beyond the rules
};

}  // namespace kolma::atlas
