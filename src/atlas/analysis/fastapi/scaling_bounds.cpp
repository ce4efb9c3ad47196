/*
 * Keeps the running totals behind ScalingBounds. admit adds an entry count and its text size to
 * totals shared by every list of one evaluation, then checks each total against its own
 * ResultLimit. The text_bytes overloads measure the strings an entry copies. The header's append
 * joins the two, so a report list grows only after both caps admit the entry.
 */
#include "atlas/analysis/fastapi/scaling_bounds.hpp"

#include <optional>

namespace kolma::atlas {

namespace {

// Both limits carry this operation name along with the label of what they count.
constexpr const char* kOperation = "analyze_fastapi_scaling";

// An absent optional counts as zero bytes, so a finding with no suggestion or category costs only
// the texts it has.
std::size_t bytes(const std::optional<std::string>& text) { return text ? text->size() : 0; }

}  // namespace

ScalingBounds::ScalingBounds(ReportCaps caps)
    : entry_limit_{kOperation, "report entries", caps.entries},
      text_limit_{kOperation, "bytes of report text", caps.text_bytes} {}

// The totals grow before they are checked, so an entry that is refused stays counted. Later admits
// are then measured against a total that already includes it.
Status ScalingBounds::admit(std::size_t entries, std::size_t text_bytes) {
  // Each sum stays within its cap plus one input's worth, far from overflow.
  entries_ += entries;
  text_bytes_ += text_bytes;
  // The entry cap is checked first. When it fails, the text cap is not consulted, even though the
  // text total has already grown.
  if (auto s = entry_limit_.admit(entries_); !s) return s;
  return text_limit_.admit(text_bytes_);
}

std::size_t ScalingBounds::text_bytes(const ScalingViolation& v) {
  // The message is always counted; the four optional texts count only when present.
  return v.message.size() + bytes(v.file_path) + bytes(v.qualified_name) + bytes(v.suggestion) + bytes(v.category);
}

std::size_t ScalingBounds::text_bytes(const BackgroundInsight& e) {
  return e.qualified_name.size() + e.file_path.size() + e.heavy_call.size() + e.matched_pattern.size();
}

// Only the first usage's name and path are counted, not any further usages.
std::size_t ScalingBounds::text_bytes(const LifespanMapEntry& e) {
  return e.resource_kind.size() + e.module.size() + e.first_usage.qualified_name.size() +
         e.first_usage.file_path.size();
}

std::size_t ScalingBounds::text_bytes(const MiddlewareStackEntry& e) {
  return e.qualified_name.size() + e.file_path.size() + bytes(e.router_name);
}

std::size_t ScalingBounds::text_bytes(const MiddlewareBlockingCall& e) {
  return e.callee.size() + e.pattern.size() + bytes(e.category);
}

std::size_t ScalingBounds::text_bytes(const SideEffectFinding& e) {
  return e.qualified_name.size() + e.file_path.size() + e.callee.size() + e.category.size();
}

std::size_t ScalingBounds::text_bytes(const AuthWiringEntry& e) { return e.qualified_name.size() + e.file_path.size(); }

std::size_t ScalingBounds::text_bytes(const CallPatternFinding& e) {
  return e.qualified_name.size() + e.file_path.size() + e.callee.size() + e.pattern.size() + bytes(e.category);
}

std::size_t ScalingBounds::text_bytes(const DbPatternFinding& e) {
  return e.qualified_name.size() + e.file_path.size() + e.callee.size() + e.category.size();
}

std::size_t ScalingBounds::text_bytes(const ConfigEnvLink& e) { return e.settings_name.size() + e.file_path.size(); }

std::size_t ScalingBounds::text_bytes(const ConfigEnvHit& e) {
  return e.callee.size() + e.pattern.size() + bytes(e.category);
}

std::size_t ScalingBounds::text_bytes(const TestLink& e) {
  return e.endpoint.size() + e.endpoint_file.size() + e.test_caller.size() + e.test_file.size();
}

}  // namespace kolma::atlas
