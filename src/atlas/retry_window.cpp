#include "atlas/retry_window.hpp"

#include <algorithm>

#include "atlas/scan_set.hpp"

namespace kolma::atlas {

namespace {

// Clocks that count in whole microseconds or coarser leave the low digits of
// their nanoseconds at zero; multiplying by an odd constant spreads every
// digit over the position without making two times meet.
constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15ull;

}  // namespace

RetryWindow::RetryWindow() : next_(wall_clock_ns() * kSpread) {}

RetryWindow::Span RetryWindow::next(std::size_t entries) {
  if (entries == 0) return {};
  const Span span{static_cast<std::size_t>(next_ % entries), std::min(entries, kWidth)};
  next_ = (span.first + span.count) % entries;
  return span;
}

void RetryWindow::stopped(Span span, std::size_t tried, std::size_t entries) {
  if (entries == 0 || tried >= span.count) return;
  next_ = (span.first + std::max<std::size_t>(tried, 1)) % entries;
}

}  // namespace kolma::atlas
