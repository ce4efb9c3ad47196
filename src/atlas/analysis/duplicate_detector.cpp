/*
 * Groups artifacts by the shape of their signature and reports pairs within a group as
 * similar-signature matches. find_duplicates first sorts candidate artifacts into groups by shape,
 * in first-seen order. It then walks each group of two or more, sampling large ones, and compares
 * pairs until the shared comparison budget runs out. Pairs in one file whose start lines are under
 * twenty apart are skipped, and every reported pair carries the same fixed similarity. The
 * InterruptCheck is stepped in both passes, so Ctrl-C ends the work with a failure.
 */
#include "atlas/analysis/duplicate_detector.hpp"

#include <array>
#include <unordered_map>

#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"
#include "core/logging.hpp"
#include "core/unicode_text.hpp"

namespace kolma::atlas {

namespace {

constexpr std::string_view kTarget = "kolma_atlas::analysis::duplicates";
using log::Level;

// Indexed by MatchType's numeric value, so the order must follow the enum.
constexpr std::array<std::string_view, 4> kMatchTypeTexts = {"exact_duplicate", "similar_signature",
                                                             "similar_structure", "similar_naming"};

// Signatures too common to mean anything when two of them agree.
constexpr std::array<std::string_view, 7> kTrivialSignatures = {
    "(self)", "(cls)", "() -> None", "(self) -> None", "(self) -> Self", "(*args, **kwargs)", "(self, *args, **kwargs)"};

// Two definitions closer than this in one file are usually overloads or
// variants written side by side, not copies.
constexpr uint32_t kNearbyLines = 20;
// Every pair of a group has the same shape.
constexpr double kShapeSimilarity = 0.95;

bool is_trivial(std::string_view text) {
  for (std::string_view t : kTrivialSignatures) {
    if (t == text) return true;
  }
  return false;
}

// At least one annotated parameter and a shape long enough to say something.
bool is_candidate(std::string_view signature, std::string_view shape) {
  // Anything under five bytes after trimming is rejected before any other test.
  const std::string_view s = core::trim_white_space(signature);
  if (s.size() < 5) return false;
  const std::size_t arrow = s.find("->");
  // The parameter list is whatever comes before "->", or the whole signature when there is no
  // arrow.
  const std::string_view params = core::trim_white_space(arrow == std::string_view::npos ? s : s.substr(0, arrow));
  // The trivial list is checked against both the parameters alone and the whole signature, so
  // "(self) -> None" is caught either way.
  if (params == "()" || is_trivial(params) || is_trivial(s)) return false;
  // Without a ':' in the parameters, no parameter is annotated.
  if (params.find(':') == std::string_view::npos) return false;
  // Example: "(self, x: int) -> str" has the shape "(,int)->", which is eight bytes, so it is not
  // a candidate.
  return shape.size() >= 10;
}

// The path's components, as a path comparison sees them: repeated
// separators, a trailing one and "." components (but a leading one) vanish.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // An absolute path keeps "/" as its first component, so "/a" and "a" never compare equal.
  if (path.starts_with('/')) out.emplace_back("/");
  bool first = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // A "." survives only as the first piece of a relative path: "./a//b/" gives ".", "a", "b",
    // while "a/./b" gives "a", "b".
    if (!piece.empty() && (piece != "." || (first && out.empty()))) out.push_back(piece);
    first = false;
  }
  return out;
}

bool same_file(const Artifact& a, const Artifact& b) {
  // The raw texts are compared first, and components only when they differ, so "src/a.py" and
  // "src//a.py" count as one file.
  return a.file_path.native() == b.file_path.native() ||
         components(a.file_path.native()) == components(b.file_path.native());
}

bool nearby(const Artifact& a, const Artifact& b) {
  const uint32_t gap = a.line_start > b.line_start ? a.line_start - b.line_start : b.line_start - a.line_start;
  return gap < kNearbyLines && same_file(a, b);
}

DuplicateMatch match(const Artifact& a, const Artifact& b, double similarity) {
  DuplicateMatch m;
  m.artifact_a = a.qualified_name;
  m.artifact_b = b.qualified_name;
  m.file_a = path_to_display(a.file_path);
  m.file_b = path_to_display(b.file_path);
  m.lines_a = {a.line_start, a.line_end};
  m.lines_b = {b.line_start, b.line_end};
  m.similarity = similarity;
  // Every match built here is a signature match; the similarity passed in is its only score.
  m.match_type = MatchType::SimilarSignature;
  m.suggestion =
      "Consider creating a generic function to replace '" + a.symbol_name + "' and '" + b.symbol_name + "'";
  return m;
}

// Members point into the detector's artifact span, so a group is valid only while that data lives.
struct ShapeGroup {
  std::string shape;
  std::vector<const Artifact*> members;
};

}  // namespace

std::string_view match_type_text(MatchType type) { return kMatchTypeTexts[static_cast<std::size_t>(type)]; }

std::string signature_shape(std::string_view signature) {
  // Byte by byte: every character that matters is ASCII, and the bytes of
  // any other character are all kept or all dropped together.
  std::string shape;
  // Set by ':' and cleared by ')' or ','; while it is set, every byte is kept, names included.
  bool in_annotation = false;
  for (char c : signature) {
    if (c == ')' || c == ',') {
      shape.push_back(c);
      in_annotation = false;
    } else if (c == ':') {
      in_annotation = true;
    } else if (in_annotation || c == ' ' || c == '(' || c == '-' || c == '>') {
      shape.push_back(c);
    }
  }
  // Spaces are kept in the loop and dropped only here, so spacing differences never split two
  // shapes apart.
  std::erase(shape, ' ');
  return shape;
}

Result<std::vector<DuplicateMatch>> DuplicateDetector::find_duplicates() const {
  InterruptCheck check{"while finding duplicates"};
  std::vector<ShapeGroup> groups;
  std::unordered_map<std::string, std::size_t> index;
  // Each artifact costs one step, plus one per 64 bytes of signature: a 200-byte signature counts
  // as four steps.
  for (const Artifact& a : artifacts_) {
    // A signature costs its length.
    if (auto s = check.step(1 + (a.signature ? a.signature->size() / 64 : 0)); !s) return fail(std::move(s.error()));
    if (!a.signature) continue;
    std::string shape = signature_shape(*a.signature);
    if (!is_candidate(*a.signature, shape)) continue;
    // The new group's index is stored only when the shape is unseen. The map copies the key first,
    // so moving the shape into the group afterwards leaves the map intact.
    auto [it, added] = index.try_emplace(shape, groups.size());
    if (added) groups.push_back(ShapeGroup{std::move(shape), {}});
    groups[it->second].members.push_back(&a);
  }

  std::vector<DuplicateMatch> matches;
  uint64_t groups_processed = 0, groups_sampled = 0, total_comparisons = 0;
  for (const ShapeGroup& group : groups) {
    if (auto s = check.step(); !s) return fail(std::move(s.error()));
    // A single member has nothing to pair with, and such a group is not counted as processed.
    if (group.members.size() < 2) continue;
    ++groups_processed;
    std::vector<const Artifact*> compared;
    if (group.members.size() > kMaxGroupSize) {
      ++groups_sampled;
      KLOG(Level::Warn, kTarget, "Large signature group detected, sampling subset for comparison",
           log::display("signature", group.shape), log::u64("group_size", group.members.size()),
           log::u64("max_size", kMaxGroupSize));
      // The step is at least 1 because the group is larger than the limit. With 250 members the
      // step is 2, so members 0, 2, … 198 are taken. With 199 members the step is 1, so the first
      // 100 are taken.
      const std::size_t step = group.members.size() / kMaxGroupSize;
      for (std::size_t i = 0; i < group.members.size() && compared.size() < kMaxGroupSize; i += step) {
        compared.push_back(group.members[i]);
      }
    } else {
      compared = group.members;
    }
    for (std::size_t i = 0; i + 1 < compared.size(); ++i) {
      for (std::size_t j = i + 1; j < compared.size(); ++j) {
        // The budget is shared by all groups. Reaching it returns the matches found so far as a
        // success, and the completion log below is skipped.
        if (total_comparisons >= kMaxComparisons) {
          KLOG(Level::Warn, kTarget, "Hit maximum comparison limit, stopping early",
               log::u64("max_comparisons", kMaxComparisons));
          return matches;
        }
        ++total_comparisons;
        if (auto s = check.step(); !s) return fail(std::move(s.error()));
        const Artifact& a = *compared[i];
        const Artifact& b = *compared[j];
        // Nearby pairs have already been charged against the budget and simply yield no match.
        if (nearby(a, b)) continue;
        // kShapeSimilarity is 0.95 and kMinSimilarity is 0.75, so every pair that is not nearby is
        // reported.
        if (kShapeSimilarity >= kMinSimilarity) matches.push_back(match(a, b, kShapeSimilarity));
      }
    }
  }
  KLOG(Level::Debug, kTarget, "Duplicate detection completed", log::u64("groups_processed", groups_processed),
       log::u64("groups_sampled", groups_sampled), log::u64("total_comparisons", total_comparisons),
       log::u64("matches_found", matches.size()));
  return matches;
}

}  // namespace kolma::atlas
