/*
 * Keeps one deadline, next_, and moves it on whenever a tick is taken. Wait sleeps on the clock
 * until an event closes or that deadline passes, then takes the tick through TakeDue, which loops
 * with their own waiting can call directly.
 */
#include "internal/base/ticker.h"

#include <limits>

namespace vorn::base {

std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point t, Duration d) {
  using TP = std::chrono::steady_clock::time_point;
  using Rep = TP::duration::rep;
  // Added in 128 bits, as the sum of two 64-bit counts could overflow before it is compared with
  // the limits.
  const __int128 sum = static_cast<__int128>(t.time_since_epoch().count()) +
                       std::chrono::duration_cast<TP::duration>(d).count();
  if (sum > std::numeric_limits<Rep>::max()) return TP::max();
  if (sum < std::numeric_limits<Rep>::min()) return TP::min();
  return TP(TP::duration(static_cast<Rep>(sum)));
}

Ticker::Ticker(const Clock& clock, Duration interval, Duration first)
    : clock_(clock),
      interval_(interval > Duration::zero() ? interval : Duration::zero()),
      next_(SaturatingAdd(clock.Monotonic(), first > Duration::zero() ? first : Duration::zero())) {}

std::optional<size_t> Ticker::Wait(std::span<const Event> events) {
  for (;;) {
    if (auto got = clock_.WaitUntil(events, next_)) return got;
    if (TakeDue()) return std::nullopt;
  }
}

bool Ticker::TakeDue() {
  const TimePoint now = clock_.Monotonic();
  if (now < next_) return false;
  Advance(now);
  return true;
}

void Ticker::Restart() { next_ = SaturatingAdd(clock_.Monotonic(), interval_); }

void Ticker::Advance(TimePoint now) {
  const TimePoint next = SaturatingAdd(next_, interval_);
  // With interval 10 and a tick due at 10 but taken at 35, 20 has already passed, so the next is
  // 45.
  next_ = next > now || interval_ == Duration::zero() ? next : SaturatingAdd(now, interval_);
}

}  // namespace vorn::base
