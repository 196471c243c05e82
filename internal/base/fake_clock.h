// FakeClock: a Clock for tests that only moves when the test says so.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/event.h"
#include "internal/base/time.h"

namespace vorn::base {

// Now() and Monotonic() stay where they are until SetNow or Advance moves
// them. Sleep records the duration asked for and blocks until Advance moves the
// monotonic time to or past its wake-up point, or its context ends; WaitUntil
// counts as a sleep of the time left until its deadline and also ends when one
// of its events closes. A test that drives code which sleeps calls
// WaitForSleepers(n) first, then Advance.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z.
  FakeClock();
  explicit FakeClock(Time start);

  Time Now() const override;
  std::chrono::steady_clock::time_point Monotonic() const override;
  // Returns ctx's error when ctx ended before the wake-up; a zero or negative
  // d returns at once.
  Status Sleep(const Context& ctx, Duration d) const override;
  std::optional<size_t> WaitUntil(std::span<const Event> events,
                                  std::chrono::steady_clock::time_point deadline) const override;

  // Sets the wall time only (sleepers are not woken).
  void SetNow(Time t);
  // Moves wall and monotonic time forward by d and wakes every sleeper due.
  void Advance(Duration d);

  // Every duration passed to Sleep (or left until a WaitUntil deadline) so
  // far, in call order.
  std::vector<Duration> Sleeps() const;
  // How many Sleep calls are blocked right now.
  size_t Sleepers() const;
  // Waits (really) until at least n Sleep calls are blocked; false when that
  // did not happen within timeout.
  bool WaitForSleepers(size_t n, Duration timeout = std::chrono::seconds(30)) const;

 private:
  struct Sleeper {
    std::chrono::steady_clock::time_point wake;
    Event woken;
    bool fired = false;  // set by Advance under mu_
  };

  size_t PendingLocked() const;
  // Waits on events and a sleeper due at the monotonic time at (d from now
  // when at is not given); the index of a closed event, or nothing when the
  // sleeper was woken by Advance.
  std::optional<size_t> SleepOn(std::span<const Event> events, Duration d,
                                std::optional<std::chrono::steady_clock::time_point> at) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Time now_;
  std::chrono::steady_clock::time_point mono_;
  mutable std::vector<Duration> sleeps_;
  mutable std::list<Sleeper> sleepers_;
};

}  // namespace vorn::base
