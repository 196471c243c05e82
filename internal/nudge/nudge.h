// A coalescing, broadcast wake-up without payload.
//
// Waiters take NextNotify() first, then do their work (compare a snapshot,
// send it), then wait on the event they took. A Notify that happens while they work is
// not lost, because it closes exactly the event they hold; several Notify
// calls before they wait again count as one.
#pragma once

#include <memory>

#include "internal/base/event.h"

namespace vorn::nudge {

// A shared handle: copies raise and watch the same signal. A
// default-constructed Signal is absent: its NextNotify() never closes and
// Notify does nothing. Make a usable one with New().
class Signal {
 public:
  Signal() = default;

  // The event the next Notify closes.
  base::Event NextNotify() const;
  // Wakes everyone waiting on the current event and starts a fresh one.
  void Notify() const;

  struct State;

 private:
  friend Signal New();
  explicit Signal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

Signal New();

}  // namespace vorn::nudge
