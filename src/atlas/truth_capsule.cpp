#include "atlas/truth_capsule.hpp"

#include <chrono>

#include "atlas/analysis/fastapi/capsule_builder.hpp"
#include "atlas/atlas.hpp"
#include "atlas/staleness.hpp"
#include "core/logging.hpp"

namespace kolma::atlas {

namespace {

constexpr std::string_view kTarget = "kolma_atlas";

Result<TruthCapsule> gated_capsule(Atlas& atlas, const TruthCapsuleRequest& request) {
  auto gate = ensure_indexed(atlas);
  if (!gate) return fail(std::move(gate.error()));
  auto tables = atlas.index_tables();
  if (!tables) return fail(std::move(tables.error()));
  gate->rollback();  // all the capsule needs of the index is in memory now

  const auto start = std::chrono::steady_clock::now();
  auto capsule = build_truth_capsule(**tables, request);
  if (!capsule) return capsule;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (capsule->stats.elapsed_ms == 0 && elapsed.count() > 0) {
    capsule->stats.elapsed_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  return capsule;
}

}  // namespace

Result<TruthCapsule> fastapi_truth_capsule(Atlas& atlas, const TruthCapsuleRequest& request) {
  KLOG_SPAN(span, log::Level::Info, kTarget, "fastapi_truth_capsule");
  auto capsule = gated_capsule(atlas, request);
  if (!capsule) KLOG(log::Level::Error, kTarget, "", log::display("error", capsule.error().message()));
  return capsule;
}

}  // namespace kolma::atlas
