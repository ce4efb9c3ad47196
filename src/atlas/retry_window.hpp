// Which part of a long list one round tries: the staleness gate cannot try
// every file the last scan could not read on every query, yet each must come
// up again however many others stay unreadable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kolma::atlas {

class RetryWindow {
 public:
  // Entries tried per round.
  static constexpr std::size_t kWidth = 1000;

  // Starts at a position taken from the clock, so that a tool making a
  // fresh engine for each query still moves through a long list.
  RetryWindow();
  explicit RetryWindow(std::uint64_t start) : next_(start) {}

  // Positions `first`, `first + 1`, ... taken modulo the list's length.
  struct Span {
    std::size_t first = 0;
    std::size_t count = 0;
  };

  // The positions of a list of `entries` to try this round: up to kWidth,
  // from where the previous round left off, wrapping around. With the same
  // length every round, each position comes up within ceil(entries / kWidth)
  // rounds.
  Span next(std::size_t entries);

  // A round's budget ran out after trying `tried` positions of `span`, in
  // the judgement of the next: the next round starts at that one, so none is
  // passed over; unless it was the round's first, which alone took the whole
  // budget: the next round starts after it, so that one entry too costly to
  // judge does not hold up those behind it round after round.
  void stopped(Span span, std::size_t tried, std::size_t entries);

 private:
  std::uint64_t next_;
};

}  // namespace kolma::atlas
