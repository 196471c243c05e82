#include "internal/nudge/nudge.h"

#include <mutex>

namespace vorn::nudge {

struct Signal::State {
  std::mutex mu;
  base::Event current;
};

Signal New() { return Signal(std::make_shared<Signal::State>()); }

base::Event Signal::NextNotify() const {
  if (!state_) return base::Event::Never();
  std::lock_guard lock(state_->mu);
  return state_->current;
}

void Signal::Notify() const {
  if (!state_) return;
  base::Event fired;
  {
    std::lock_guard lock(state_->mu);
    fired = state_->current;
    state_->current = base::Event();
  }
  // Waking waiters needs no lock of ours; the swap above is what must be atomic.
  fired.Close();
}

}  // namespace vorn::nudge
