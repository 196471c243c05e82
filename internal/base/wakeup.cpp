/*
 * Changes full_ and ready_ together under mu_: Send closes the event, and TryReceive puts a fresh
 * one in its place.
 */
#include "internal/base/wakeup.h"

namespace vorn::base {

void Wakeup::Send() {
  std::lock_guard lock(mu_);
  if (full_) return;
  full_ = true;
  ready_.Close();
}

Event Wakeup::Ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

bool Wakeup::TryReceive() {
  std::lock_guard lock(mu_);
  if (!full_) return false;
  full_ = false;
  ready_ = Event();
  return true;
}

}  // namespace vorn::base
