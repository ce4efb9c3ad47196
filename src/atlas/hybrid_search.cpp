/*
 * Ranks code spans for a query by fusing two sources. Name-matching artifacts from the index are
 * scored by rank position plus field relevance, with a capped caller-count bonus for symbol-like
 * queries. Text matches from grep_spans are scored lower. Both feed one Fusion keyed by file and
 * line range, so a span found both ways sums its scores. The staleness gate is held only while the
 * index is read, and the top hits get snippets with a little context.
 */
#include "atlas/hybrid_search.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "atlas/atlas.hpp"
#include "atlas/span_queries.hpp"
#include "atlas/span_text.hpp"
#include "atlas/staleness.hpp"
#include "atlas/storage/database_error.hpp"
#include "atlas/storage/repository.hpp"
#include "core/logging.hpp"

namespace kolma::atlas {

using log::Level;

namespace {

constexpr std::string_view kTarget = "kolma_atlas";

// Relevance of an artifact's fields to the lower-cased query.
constexpr float kSymbolEquals = 3.0f;
constexpr float kSymbolContains = 1.5f;
constexpr float kQualifiedEquals = 2.0f;
constexpr float kQualifiedContains = 1.0f;
constexpr float kModuleContains = 0.75f;
constexpr float kFileContains = 0.5f;
constexpr float kFeatureContains = 0.75f;
constexpr float kRouteContains = 1.5f;
constexpr float kMethodContains = 0.5f;
constexpr float kPerTag = 0.25f;
constexpr float kEndpointKind = 0.5f;
constexpr float kContractKind = 0.3f;
constexpr float kModelKind = 0.2f;
// Much-called functions matter more when the query names a symbol.
constexpr float kPerDirectCaller = 0.1f;
// With these caps, 10 direct callers add at most 1.0 and 20 reaching callers add at most 1.0, so
// the caller bonus never exceeds 2.0.
constexpr std::size_t kMaxDirectCallers = 10;
constexpr float kPerTransitiveCaller = 0.05f;
constexpr std::size_t kMaxTransitiveCallers = 20;
// Callers farther than five calls from the function are not followed.
constexpr uint32_t kCallerDepth = 5;
// Text matches rank below artifacts at the same position.
constexpr float kGrepRankWeight = 0.5f;
constexpr float kGrepPathContains = 0.25f;
// The name search fetches four times the limit, leaving room for denied artifacts and merged
// spans. Grep is then given twice that fetch.
constexpr std::size_t kArtifactFetchFactor = 4;
constexpr std::size_t kSnippetContext = 2;
constexpr std::size_t kSnippetBudget = 8192;
// Word-only queries longer than this many bytes are treated as text rather than as symbols.
constexpr std::size_t kMaxSymbolQueryBytes = 40;

// Multiplies without wrapping: SIZE_MAX times 4 clamps to SIZE_MAX instead of overflowing to a
// small fetch size.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// contains expects the field already lower-cased; contains_lowered lowers it first.
bool contains(std::string_view lowered_field, std::string_view q) { return lowered_field.find(q) != std::string_view::npos; }
bool contains_lowered(std::string_view field, std::string_view q) { return contains(to_lower_text(field), q); }

bool gets_caller_bonus(ArtifactKind kind) {
  return kind == ArtifactKind::Function || kind == ArtifactKind::AsyncFunction || kind == ArtifactKind::Method ||
         kind == ArtifactKind::Endpoint;
}

// Caller counts for the bonus, capped as the bonus caps them. The walk asks
// the index for the callers of one name at a time and stops once the caps
// are reached, so a popular function in a large project costs a few indexed
// lookups instead of loading every call edge of the index.
class CallerCounter {
 public:
  static Result<CallerCounter> open(const storage::Repository& repo) {
    auto stmt = repo.prepare_read("calls",
                                  "SELECT DISTINCT caller_qualified_name FROM calls WHERE callee_qualified_name = ?1");
    if (!stmt) return fail(std::move(stmt.error()));
    return CallerCounter(std::move(*stmt));
  }

  // The number of direct callers of `name` and the number of names that
  // reach it within kCallerDepth calls, each up to its cap. A function that
  // calls itself is its own direct caller but never reaches itself.
  Result<std::pair<std::size_t, std::size_t>> count(const std::string& name) {
    // Breadth first from `name`. Each distinct caller of the start is counted as direct, including
    // `name` itself when it recurses. Any caller first seen at any level counts as reaching and is
    // queued one level deeper.
    std::size_t direct = 0;
    std::size_t reaching = 0;
    std::unordered_set<std::string> visited{name};
    std::deque<std::pair<std::string, uint32_t>> queue{{name, 0}};
    bool direct_done = false;
    const auto enough = [&] {
      return (direct_done || direct >= kMaxDirectCallers) && reaching >= kMaxTransitiveCallers;
    };
    while (!queue.empty() && !enough()) {
      auto [callee, depth] = std::move(queue.front());
      queue.pop_front();
      // Names at depth 5 were counted when found but are not expanded, so reaching covers callers
      // up to five calls away.
      if (depth >= kCallerDepth) continue;
      const bool first_level = depth == 0;
      // Resetting before each bind lets the single prepared statement be reused for every callee.
      stmt_.reset();
      if (auto bound = stmt_.bind_text(1, callee); !bound) return fail(storage::database_error("query", bound.error()));
      // The inner loop may stop partway through a result set once both caps are met; the next
      // reset discards the remaining rows.
      while (!enough()) {
        auto row = stmt_.step();
        if (!row) return fail(storage::database_error("read_row", row.error()));
        if (!*row) break;
        auto caller = stmt_.column_text(0);
        if (!caller) return fail(storage::database_error("read_row", caller.error()));
        if (first_level) ++direct;
        // A name already visited still counts as a direct caller on the first level, but it is
        // neither counted as reaching nor queued again.
        if (!visited.insert(*caller).second) continue;
        ++reaching;
        queue.emplace_back(std::move(*caller), depth + 1);
      }
      // Once the start's rows are exhausted, direct is final, so from here on only the reaching
      // cap can end the walk.
      if (first_level) direct_done = true;
    }
    return std::make_pair(std::min(direct, kMaxDirectCallers), std::min(reaching, kMaxTransitiveCallers));
  }

 private:
  explicit CallerCounter(sqlite::Statement stmt) : stmt_(std::move(stmt)) {}
  sqlite::Statement stmt_;
};

// With query "login", a Function whose symbol is "login" and qualified name is "app.auth.login"
// scores 3.0 for the symbol and 1.0 for the qualified name. That gives 4.0 before path, tag and
// caller terms.
Result<float> relevance(const Artifact& a, std::string_view q, CallerCounter* callers) {
  float r = 0.0f;
  const std::string symbol = to_lower_text(a.symbol_name);
  // An exact match takes the larger weight and excludes the contains weight; the qualified name
  // follows the same rule.
  if (symbol == q) r += kSymbolEquals;
  else if (contains(symbol, q)) r += kSymbolContains;
  const std::string qualified = to_lower_text(a.qualified_name);
  if (qualified == q) r += kQualifiedEquals;
  else if (contains(qualified, q)) r += kQualifiedContains;
  if (contains_lowered(a.module_path, q)) r += kModuleContains;
  if (contains_lowered(a.file_path.native(), q)) r += kFileContains;
  if (a.feature && contains_lowered(*a.feature, q)) r += kFeatureContains;
  if (a.route_path && contains_lowered(*a.route_path, q)) r += kRouteContains;
  if (a.http_method && contains_lowered(*a.http_method, q)) r += kMethodContains;
  for (const std::string& tag : a.tags) {
    if (contains_lowered(tag, q)) r += kPerTag;
  }
  if (a.kind == ArtifactKind::Endpoint) r += kEndpointKind;
  else if (a.kind == ArtifactKind::Contract) r += kContractKind;
  else if (a.kind == ArtifactKind::Model) r += kModelKind;
  // callers is null for text queries or an empty name search. The bonus therefore applies only to
  // symbol queries, and only to callable kinds and endpoints.
  if (callers != nullptr && gets_caller_bonus(a.kind)) {
    auto counted = callers->count(a.qualified_name);
    if (!counted) return fail(std::move(counted.error()));
    const auto [direct, reaching] = *counted;
    if (direct != 0 || reaching != 0) {
      r += kPerTransitiveCaller * static_cast<float>(reaching) + kPerDirectCaller * static_cast<float>(direct);
    }
  }
  return r;
}

// Hits keyed by (file, first line, last line), kept in insertion order so
// equal scores come out in a stable order.
class Fusion {
 public:
  // A repeated key returns the existing hit, and the caller adds its score to it. The first
  // candidate's fields are kept and later duplicates are dropped.
  SpanHit& entry(SpanHit candidate) {
    // The path is keyed by its display string, so artifact and grep hits for the same file and
    // lines merge.
    auto key = std::make_tuple(path_to_display(candidate.file_path), candidate.line_start, candidate.line_end);
    auto [it, inserted] = index_.try_emplace(std::move(key), hits_.size());
    if (inserted) hits_.push_back(std::move(candidate));
    return hits_[it->second];
  }
  std::vector<SpanHit> take() { return std::move(hits_); }

 private:
  std::map<std::tuple<std::string, uint32_t, uint32_t>, std::size_t> index_;
  std::vector<SpanHit> hits_;
};

Result<std::vector<SpanHit>> search_spans_body(Atlas& atlas, std::string_view query, std::size_t limit) {
  const std::string_view trimmed = trim_white_space(query);
  // A blank query or a zero limit returns nothing before the staleness gate is consulted.
  if (trimmed.empty() || limit == 0) return std::vector<SpanHit>{};
  auto gate = ensure_indexed(atlas);
  if (!gate) return fail(std::move(gate.error()));

  const std::string q = to_lower_text(query);
  const std::size_t artifact_fetch = saturating_mul(limit, kArtifactFetchFactor);
  // The fetch is clamped to what the store's 32-bit limit can carry.
  const auto store_limit = static_cast<uint32_t>(std::min<std::size_t>(artifact_fetch, UINT32_MAX));
  auto artifacts = atlas.search_names(query, store_limit);
  if (!artifacts) return fail(std::move(artifacts.error()));

  std::optional<CallerCounter> callers;
  // The caller counter is opened only for symbol queries that have artifacts to score.
  if (query_mode(trimmed) == QueryMode::Symbol && !artifacts->empty()) {
    auto counter = CallerCounter::open(atlas.repository());
    if (!counter) return fail(std::move(counter.error()));
    callers.emplace(std::move(*counter));
  }

  Fusion fusion;
  for (std::size_t i = 0; i < artifacts->size(); ++i) {
    const Artifact& a = (*artifacts)[i];
    // A denied artifact gives no hit but still holds its rank position.
    if (!atlas.is_file_allowed(atlas.root() / a.file_path)) continue;
    auto r = relevance(a, q, callers ? &*callers : nullptr);
    if (!r) return fail(std::move(r.error()));
    SpanHit hit;
    hit.file_path = a.file_path;
    hit.line_start = a.line_start;
    hit.line_end = a.line_end;
    hit.kind = std::string(artifact_kind_text(a.kind));
    hit.evidence_type = EvidenceType::Artifact;
    SpanHit& entry = fusion.entry(std::move(hit));
    // The score is reciprocal rank plus relevance. The first artifact with relevance 4.0 gets 1.0
    // + 4.0 = 5.0, and the third gets 1/3 plus its relevance.
    entry.score = (1.0f / static_cast<float>(i + 1) + *r) + entry.score;
  }

  // The index has been read; the rest reads the project's files, for which
  // no other process's commit need wait.
  gate->rollback();
  auto grep_hits = grep_spans(atlas, query, saturating_mul(artifact_fetch, 2), std::nullopt);
  if (!grep_hits) return fail(std::move(grep_hits.error()));
  for (std::size_t j = 0; j < grep_hits->size(); ++j) {
    SpanHit& h = (*grep_hits)[j];
    // The first grep hit weighs 0.5/2 = 0.25 and the second 0.5/3. This stays below the 1/(i+1) an
    // artifact earns at the same position.
    float g = kGrepRankWeight / static_cast<float>(j + 2);
    if (contains_lowered(h.file_path.native(), q)) g += kGrepPathContains;
    SpanHit& entry = fusion.entry(std::move(h));
    entry.score = g + entry.score;
  }

  std::vector<SpanHit> ranked = fusion.take();
  // The stable sort keeps Fusion's insertion order among equal scores, so tied artifact hits stay
  // ahead of grep-only hits.
  std::stable_sort(ranked.begin(), ranked.end(), [](const SpanHit& a, const SpanHit& b) { return a.score > b.score; });

  std::vector<SpanHit> out;
  for (SpanHit& hit : ranked) {
    if (out.size() >= limit) break;
    const std::size_t first = std::max<std::size_t>(hit.line_start > kSnippetContext ? hit.line_start - kSnippetContext : 0, 1);
    const std::size_t last = static_cast<std::size_t>(hit.line_end) + kSnippetContext;
    // Snippets are read only for hits that may reach the output. A failed read drops the hit
    // without using up the limit, so the next ranked hit takes its place.
    auto snippet = detail::read_listed_span_quiet(atlas, hit.file_path.native(), first, last, kSnippetBudget);
    if (!snippet) {
      KLOG(Level::Debug, kTarget, "Leaving out hit whose source cannot be read",
           log::display("file_path", path_to_display(hit.file_path)), log::display("error", snippet.error().message()));
      continue;
    }
    hit.snippet = std::move(*snippet);
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace

// A slash or space means text. Otherwise any of ( ) _ . means a symbol regardless of length, and
// only plain word characters up to 40 bytes count as a symbol. So "parse_file" is a symbol, "parse
// file" is text and "foo-bar" is text.
QueryMode query_mode(std::string_view t) {
  if (t.find_first_of("/ ") != std::string_view::npos) return QueryMode::Text;
  if (t.find_first_of("()_.") != std::string_view::npos) return QueryMode::Symbol;
  if (t.size() > kMaxSymbolQueryBytes) return QueryMode::Text;
  for (char c : t) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return QueryMode::Text;
  }
  return QueryMode::Symbol;
}

Result<std::vector<SpanHit>> search_spans(Atlas& atlas, std::string_view query, std::size_t limit) {
  KLOG_SPAN(span, Level::Info, kTarget, "search_spans", log::str("query", query), log::u64("limit", limit));
  auto hits = search_spans_body(atlas, query, limit);
  // Failures are logged at error level and still returned to the caller unchanged.
  if (!hits) KLOG(Level::Error, kTarget, "", log::display("error", hits.error().message()));
  return hits;
}

}  // namespace kolma::atlas
