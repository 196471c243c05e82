// Ticker: the clock of a periodic loop, on an injectable Clock, so that a
// test drives the loop with a FakeClock instead of waiting.
//
//   base::Ticker ticks(clock, std::chrono::seconds(30));
//   const base::Event events[] = {changed, ctx.Done()};
//   for (;;) {
//     const auto got = ticks.Wait(events);
//     if (got == 1) return;  // the context ended
//     ...                    // a tick (nothing) or a change (0)
//   }
//
// Ticks come at a fixed rate. Ticks missed while the caller was busy are
// dropped rather than fired in a burst: after a late tick the next one is a
// whole interval away.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "internal/base/event.h"
#include "internal/base/time.h"

namespace vorn::base {

class Ticker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The first tick comes first from now (at once when zero or less), the
  // later ones every interval (back to back when zero or less). clock must
  // outlive the ticker.
  Ticker(const Clock& clock, Duration interval, Duration first);
  Ticker(const Clock& clock, Duration interval) : Ticker(clock, interval, interval) {}

  // Waits for the next tick or for one of events to close. Returns the index
  // of a closed event (the lowest when several are), or nothing for a tick.
  std::optional<size_t> Wait(std::span<const Event> events);

  // When the next tick is due, on the clock's monotonic time: for a loop that
  // waits on the clock itself, together with other deadlines.
  TimePoint Next() const { return next_; }
  // Takes the tick when it is due by now; false while it is not.
  bool TakeDue();

  // Counts the next tick a whole interval from now: a pause after work
  // rather than a rate.
  void Restart();

 private:
  void Advance(TimePoint now);

  const Clock& clock_;
  const Duration interval_;
  TimePoint next_;
};

// t + d, saturating at the limits of the steady clock, so that a "forever"
// duration stays in the future.
std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point t, Duration d);

}  // namespace vorn::base
