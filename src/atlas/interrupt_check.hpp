// Ctrl-C for loops whose length a repository controls (rows, call edges,
// definitions, candidates, policy patterns, path pieces). The host's signal
// flag is looked at once every `interval` steps, so a loop pays next to
// nothing for it and still ends soon after the user asks.
//
// Runs with the interpreter lock held, as all engine work does.
#pragma once

#include <cstdint>
#include <string>

#include "atlas/error.hpp"

namespace kolma::atlas {

class InterruptCheck {
 public:
  // `what` names the work in the Interrupted error ("while detecting cycles").
  explicit InterruptCheck(std::string what, std::uint32_t interval = kDefaultInterval)
      : what_(std::move(what)), interval_(interval == 0 ? 1 : interval) {}

  // One step of the loop: fails with AtlasError::Interrupted, the host's
  // exception kept for the binding layer to raise, when Ctrl-C is pending or
  // an interrupt was met earlier in the call. The first step always looks.
  Status step() {
    if (countdown_ != 0) {
      --countdown_;
      return {};
    }
    countdown_ = interval_ - 1;
    return now();
  }

  // Looks at once, whatever the interval: for steps that are long on their own.
  Status now() const;

  // A step whose cost is `weight` ordinary steps (a whole row, a long text).
  Status step(std::uint64_t weight) {
    if (weight >= countdown_) {
      countdown_ = interval_ - 1;
      return now();
    }
    countdown_ -= static_cast<std::uint32_t>(weight);
    return {};
  }

  static constexpr std::uint32_t kDefaultInterval = 1024;

 private:
  std::string what_;
  std::uint32_t interval_;
  std::uint32_t countdown_ = 0;
};

}  // namespace kolma::atlas
