/*
 * Runs the two artifact searches offered to callers. The name search goes through the atlas's own
 * name lookup, and the feature search runs a direct SQL query on the artifacts table. Each first
 * calls ensure_indexed, so an index that cannot be brought up to date fails the search before
 * anything is read. Each then passes its rows through allowed_only, which drops artifacts whose
 * file the atlas's security check refuses.
 */
#include "atlas/search.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "atlas/atlas.hpp"
#include "atlas/staleness.hpp"
#include "atlas/storage/database_error.hpp"
#include "atlas/storage/repository.hpp"
#include "core/logging.hpp"

namespace kolma::atlas {

using log::Level;

namespace {

constexpr std::string_view kTarget = "kolma_atlas";

// Filters the vector it was given and returns it. Each file_path is joined to the root before the
// check, so the filter judges the components below the root.
std::vector<Artifact> allowed_only(const Atlas& atlas, std::vector<Artifact> found) {
  std::erase_if(found, [&](const Artifact& a) { return !atlas.is_file_allowed(atlas.root() / a.file_path); });
  return found;
}

Result<std::vector<Artifact>> query_by_feature(const storage::Repository& repo, std::string_view feature) {
  // ?1 is bound once and compared twice, so one text is matched exactly against both the feature
  // column and the kind column, with no wildcards.
  const std::string sql = std::string(storage::kArtifactSelect) +
                          " WHERE feature = ?1 OR kind = ?1 ORDER BY file_path, line_start";
  auto stmt = repo.prepare_read("artifacts", sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_text(1, feature); !bound) return fail(storage::database_error("query", bound.error()));
  std::vector<Artifact> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(storage::database_error("read_row", row.error()));
    // A false step means the rows have run out. An error at any row discards every row read so far
    // rather than returning a partial list.
    if (!*row) break;
    auto artifact = storage::artifact_from_row(*stmt);
    if (!artifact) return fail(storage::database_error("read_row", artifact.error()));
    out.push_back(std::move(*artifact));
  }
  return out;
}

}  // namespace

Result<std::vector<Artifact>> search(Atlas& atlas, std::string_view query, std::size_t limit) {
  KLOG_SPAN(span, Level::Info, kTarget, "search", log::str("query", query), log::u64("limit", limit));
  auto gate = ensure_indexed(atlas);
  if (!gate) return fail(std::move(gate.error()));
  KLOG(Level::Debug, kTarget, "Searching artifacts", log::str("query", query), log::u64("limit", limit));
  // No index holds more rows than a 32-bit count, so a larger limit means "all".
  const auto store_limit = static_cast<uint32_t>(std::min<std::size_t>(limit, UINT32_MAX));
  auto found = atlas.search_names(query, store_limit);
  if (!found) return fail(std::move(found.error()));
  // The limit was already applied inside search_names, so this filtering can return fewer than
  // limit artifacts, even none.
  return allowed_only(atlas, std::move(*found));
}

Result<std::vector<Artifact>> search_by_feature(Atlas& atlas, std::string_view feature) {
  KLOG_SPAN(span, Level::Info, kTarget, "search_by_feature", log::str("feature", feature));
  auto gate = ensure_indexed(atlas);
  if (!gate) return fail(std::move(gate.error()));
  KLOG(Level::Debug, kTarget, "Searching by feature", log::str("feature", feature));
  auto found = query_by_feature(atlas.repository(), feature);
  if (!found) return fail(std::move(found.error()));
  return allowed_only(atlas, std::move(*found));
}

}  // namespace kolma::atlas
