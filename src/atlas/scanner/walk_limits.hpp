// How far one walk may go: Ctrl-C always, and for a walk with a time budget
// (the staleness gate's) a deadline. Both hold inside every step of a walk,
// not only between its entries: reading and parsing one ignore file, or
// matching one path against many rules, is work a repository sizes, and each
// spends units here as it goes (bytes, lines, rule characters times path
// characters). The clock and the host's signal flag are looked at once every
// kUnitsPerLook units, so an ordinary walk pays next to nothing for them.
//
// Once spent the limits stay spent. A step that finds them spent gives up at
// once with an answer that lets nothing through (no rules known, nothing
// taken, nothing allowed), and whoever started it asks `stopped()` before
// trusting that answer: a step cut short is never taken for a finished one,
// nor for an ignore file that cannot be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "atlas/error.hpp"
#include "atlas/interrupt_check.hpp"

namespace kolma::atlas {

class WalkLimits {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the work in the Interrupted error ("while walking the
  // project"); without `deadline` only Ctrl-C ends it. The first unit spent
  // looks: a walk may start past its deadline or with Ctrl-C pending.
  explicit WalkLimits(std::string what, std::optional<Clock::time_point> deadline = std::nullopt)
      : interrupt_(std::move(what), 1), deadline_(deadline) {}

  // Counts `units` of work; false once the limits are spent (now or
  // earlier). Looks at the clock and Ctrl-C only when enough work has
  // gathered since it last looked.
  bool spend(std::uint64_t units) {
    if (stop_ != Stop::None) return false;
    if (units < countdown_) {
      countdown_ -= units;
      return true;
    }
    return look();
  }

  // Looks at once, whatever was spent: before a step that may be long on
  // its own.
  bool look();

  bool stopped() const { return stop_ != Stop::None; }
  // Spent by its deadline: the walk is cut short, an outcome its caller
  // knows, not an error.
  bool out_of_time() const { return stop_ == Stop::Deadline; }
  // Spent by Ctrl-C: the error to hand back (AtlasError::Interrupted, the
  // host's exception kept for the binding layer to raise).
  const std::optional<AtlasError>& interrupted() const { return interrupted_; }

  // What a walk was doing when its limits ran out, where that is an ignore
  // file: reading (and parsing) it, or matching a path against its rules.
  // The staleness gate names the file to the user when it spent the whole
  // budget, and does not spend another budget reading it again.
  enum class Step { Reading, Matching };
  struct SpentIn {
    std::filesystem::path file;
    Step step;
  };
  // Kept only for the first step to find the limits spent.
  void note_spent_in(const std::filesystem::path& file, Step step) {
    if (!spent_in_) spent_in_ = SpentIn{file, step};
  }
  const std::optional<SpentIn>& spent_in() const { return spent_in_; }

  // The limits of the walk running on this thread, if any: what a question
  // the walk asks through a callback (the security filter, as the file gate's
  // permit) is charged to, having no other way to be handed them.
  static WalkLimits* current() { return current_; }

  // Makes `limits` the current ones for its lifetime.
  class Scope {
   public:
    explicit Scope(WalkLimits& limits) : previous_(current_) { current_ = &limits; }
    ~Scope() { current_ = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WalkLimits* previous_;
  };

  // A unit is about a nanosecond of work: a rule character matched against
  // a path character. So the limits look about every tenth of a millisecond.
  static constexpr std::uint64_t kUnitsPerLook = 64 * 1024;

 private:
  enum class Stop { None, Deadline, Interrupted };

  InterruptCheck interrupt_;
  std::optional<Clock::time_point> deadline_;
  std::uint64_t countdown_ = 0;
  Stop stop_ = Stop::None;
  std::optional<AtlasError> interrupted_;
  std::optional<SpentIn> spent_in_;
  static thread_local WalkLimits* current_;
};

// What one walk step costs the limits for each entry it examines: a few
// system calls.
inline constexpr std::uint64_t kUnitsPerEntry = 256;

// What parsing one line of ignore rules costs: compiling and keeping a rule
// take a few hundred nanoseconds, however short it is; and a little more for
// each of its bytes.
inline constexpr std::uint64_t kUnitsPerRuleLine = 256;
inline constexpr std::uint64_t kUnitsPerRuleByte = 2;

}  // namespace kolma::atlas
