// What bounds one evaluation of the scaling rules. The project and its policy
// decide how long the rule loops run and how many findings they make: a call
// repeated N times into a function making N calls, or every call against
// every pattern, is a product of two inputs. Ctrl-C is looked at through every
// such loop, and the report takes no entry past its caps: the number of
// entries, and the bytes of text they copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "atlas/analysis/fastapi/scaling_report.hpp"
#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"
#include "atlas/result_limit.hpp"

namespace kolma::atlas {

struct ReportCaps {
  // Far above any real project (a large FastAPI service reports a few
  // thousand entries), and low enough that the report, its JSON form and the
  // Python objects made from it stay under about a gigabyte together.
  static constexpr std::size_t kEntries = 200'000;
  static constexpr std::size_t kTextBytes = std::size_t{64} << 20;

  std::size_t entries = kEntries;
  std::size_t text_bytes = kTextBytes;
};

class ScalingBounds {
 public:
  explicit ScalingBounds(ReportCaps caps = {});

  // One step of a loop; `weight` is its cost in ordinary steps.
  Status step(std::uint64_t weight = 1) { return check_.step(weight); }

  // Counts an entry, and the text it holds, before it is stored.
  Status admit(std::size_t entries, std::size_t text_bytes);

  // Fails when `entries` more would pass the entry cap, counting nothing: for
  // a work list each of whose items becomes at least one entry.
  Status fits(std::size_t entries) const { return entry_limit_.admit(entries_ + entries); }

  // Appends `entry` to `list` once the caps admit it.
  template <class Entry>
  Status append(std::vector<Entry>& list, Entry entry) {
    if (auto s = admit(1, text_bytes(entry)); !s) return s;
    list.push_back(std::move(entry));
    return {};
  }

  // The text an entry holds, outside the lists nested in it.
  static std::size_t text_bytes(const std::string& text) { return text.size(); }
  static std::size_t text_bytes(const ScalingViolation& v);
  static std::size_t text_bytes(const BackgroundInsight& e);
  static std::size_t text_bytes(const LifespanMapEntry& e);
  static std::size_t text_bytes(const MiddlewareStackEntry& e);
  static std::size_t text_bytes(const MiddlewareBlockingCall& e);
  static std::size_t text_bytes(const SideEffectFinding& e);
  static std::size_t text_bytes(const AuthWiringEntry& e);
  static std::size_t text_bytes(const CallPatternFinding& e);
  static std::size_t text_bytes(const DbPatternFinding& e);
  static std::size_t text_bytes(const ConfigEnvLink& e);
  static std::size_t text_bytes(const ConfigEnvHit& e);
  static std::size_t text_bytes(const TestLink& e);

 private:
  InterruptCheck check_{"while evaluating the FastAPI scaling rules"};
  ResultLimit entry_limit_;
  ResultLimit text_limit_;
  std::size_t entries_ = 0;
  std::size_t text_bytes_ = 0;
};

}  // namespace kolma::atlas
