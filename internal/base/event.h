// Waiting: a closeable one-shot Event (the analogue of a closed channel) and
// WaitAny over several events with an optional deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

namespace vorn::base {

// A one-shot, closeable event. Copies share the same state. Close() wakes every
// current and future waiter; closing twice is harmless. A default-constructed
// Event is usable; Event::Never() is one that can never be closed (waiting on it
// only ends by the other events or the deadline).
class Event {
 public:
  Event();
  static Event Never();

  void Close() const;
  bool Closed() const;
  // Blocks until closed.
  void Wait() const;
  // Blocks until closed or the time passes; true when closed.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  bool operator==(const Event& other) const { return state_ == other.state_; }

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  explicit Event(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// now + d on the steady clock, saturating at the clock's limits, so that a
// "forever" duration such as nanoseconds::max() stays in the future.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds d);

// Waits until one of the events closes or the deadline passes. Returns the
// index of a closed event (the lowest one when several are closed), or nullopt
// when the deadline passed first.
std::optional<size_t> WaitAny(std::span<const Event> events,
                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace vorn::base
