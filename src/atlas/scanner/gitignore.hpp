// The rules of one gitignore-syntax file (.gitignore, .ignore, .kolmaignore,
// .git/info/exclude, the global excludes file), matched against paths below
// the file's own directory. Which files apply where, and how their verdicts
// combine, is the walker's business; this type knows one file only.
//
// Syntax, as git reads it: blank lines and `#` lines are skipped; trailing
// blanks are dropped unless escaped with `\`; `!` negates (re-includes); a
// trailing `/` matches directories only; a pattern with a `/` before its end
// is anchored to the file's directory, one without matches a name at any
// depth; `*`, `?` and `[...]` never match `/`; `**/`, `/**/` and a final `/**`
// span whole directories; `\` escapes the next character. The last matching
// rule of the file decides. Matching is case-sensitive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "atlas/scanner/file_bytes.hpp"
#include "atlas/scanner/walk_limits.hpp"
#include "atlas/scanner/wildcard.hpp"
#include "core/project_files.hpp"

namespace kolma::atlas {

enum class IgnoreMatch { None, Ignore, Whitelist };

class Gitignore {
 public:
  Gitignore() = default;

  // Rules from the file's text; lines that are not valid patterns (an
  // unclosed `[`) are dropped, as git never matches them. Each line is
  // charged to `limits` when given: once they are spent the rules parsed so
  // far are returned, which the caller must not take for the file's.
  static Gitignore parse(std::string_view text, WalkLimits* limits = nullptr);
  // Rules from a file; a missing file has none, and so has one that is not
  // a file to consult or a link `project` does not let be read (see
  // read_file_bytes). A file that is there but cannot be read is its error;
  // so is one whose reading `limits` cut short (ECANCELED, with the limits
  // spent: ask them).
  static std::expected<Gitignore, int> load(const std::filesystem::path& file,
                                            const core::ProjectFiles* project = nullptr,
                                            WalkLimits* limits = nullptr);
  static std::expected<Gitignore, int> load(const FilePlace& file, const core::ProjectFiles* project = nullptr,
                                            WalkLimits* limits = nullptr);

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

 private:
  struct Rule {
    WildcardProgram program;
    bool negated = false;
    bool dir_only = false;
    // What matching it costs per character of a path (see
    // WildcardProgram::match_cost), kept so that charging it costs a product.
    std::uint64_t cost_per_char = 1;
  };

  std::vector<Rule> rules_;
};

}  // namespace kolma::atlas
