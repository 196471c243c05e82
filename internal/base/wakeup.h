// Wakeup: a one-slot wake-up without payload, the analogue of a channel with
// room for one empty value that senders fill without ever waiting.
//
// Any number of Send calls before the receiver looks count as one. The
// receiver waits on Ready() together with other events (WaitAny) and empties
// the slot with TryReceive; unlike nudge::Signal it wakes one receiver, and a
// wake-up sent while nobody waits stays in the slot until it is taken.
#pragma once

#include <mutex>

#include "internal/base/event.h"

namespace vorn::base {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Fills the slot when it is empty; never waits.
  void Send();
  // Closed while the slot holds a wake-up. An event fetched earlier may
  // report a wake-up already taken; TryReceive tells.
  Event Ready() const;
  // Empties the slot; true when it held a wake-up.
  bool TryReceive();

 private:
  mutable std::mutex mu_;
  bool full_ = false;  // guarded by mu_
  Event ready_;        // guarded by mu_; closed exactly while full_
};

}  // namespace vorn::base
