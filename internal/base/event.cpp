#include "internal/base/event.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

namespace vorn::base {
namespace {

// One WaitAny call. It is registered on every event it waits for; the first
// Close among them sets `fired`. Close touches a waiter only while holding the
// event's lock, and WaitAny deregisters under that same lock before the waiter
// goes away, so a waiter is never used after it is gone.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

}  // namespace

struct Event::State {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Set only on the shared never-closing state; Close() ignores it.
  bool never = false;
  std::vector<Waiter*> waiters;
};

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  using TP = std::chrono::steady_clock::time_point;
  using Rep = TP::duration::rep;
  __int128 sum = static_cast<__int128>(std::chrono::steady_clock::now().time_since_epoch().count()) +
                 std::chrono::duration_cast<TP::duration>(d).count();
  if (sum > std::numeric_limits<Rep>::max()) return TP::max();
  if (sum < std::numeric_limits<Rep>::min()) return TP::min();
  return TP(TP::duration(static_cast<Rep>(sum)));
}

Event::Event() : state_(std::make_shared<State>()) {}

Event Event::Never() {
  // Leaked on purpose: it must outlive every static that might wait on it.
  static const std::shared_ptr<State>* never = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return new std::shared_ptr<State>(std::move(s));
  }();
  return Event(*never);
}

void Event::Close() const {
  State& s = *state_;
  if (s.never) return;
  std::lock_guard lock(s.mu);
  if (s.closed) return;
  s.closed = true;
  for (Waiter* w : s.waiters) {
    std::lock_guard wl(w->mu);
    w->fired = true;
    w->cv.notify_one();
  }
  s.waiters.clear();
  s.cv.notify_all();
}

bool Event::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

void Event::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed; });
}

bool Event::WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(DeadlineAfter(d)); }

bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->closed; });
}

namespace {

std::optional<size_t> FirstClosed(std::span<const Event> events) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].Closed()) return i;
  }
  return std::nullopt;
}

void Deregister(Event::State& s, Waiter* w) {
  std::lock_guard lock(s.mu);
  auto it = std::find(s.waiters.begin(), s.waiters.end(), w);
  if (it != s.waiters.end()) s.waiters.erase(it);
}

}  // namespace

std::optional<size_t> WaitAny(std::span<const Event> events,
                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (auto i = FirstClosed(events)) return i;
  if (events.size() == 1 && !events[0].state()->never) {
    // The common single-event case needs no waiter record.
    if (deadline) {
      if (events[0].WaitUntil(*deadline)) return 0;
      return std::nullopt;
    }
    events[0].Wait();
    return 0;
  }

  Waiter w;
  // Register on each event; an event already closed at registration means we
  // are done without waiting (no close can be missed between check and wait,
  // since registration and the closed check happen under the event's lock).
  size_t registered = 0;
  bool already = false;
  for (; registered < events.size(); ++registered) {
    Event::State& s = *events[registered].state();
    if (s.never) continue;
    std::lock_guard lock(s.mu);
    if (s.closed) {
      already = true;
      break;
    }
    s.waiters.push_back(&w);
  }
  if (!already) {
    std::unique_lock lock(w.mu);
    if (deadline) {
      w.cv.wait_until(lock, *deadline, [&] { return w.fired; });
    } else {
      w.cv.wait(lock, [&] { return w.fired; });
    }
  }
  for (size_t i = 0; i < registered; ++i) {
    Event::State& s = *events[i].state();
    if (!s.never) Deregister(s, &w);
  }
  return FirstClosed(events);
}

}  // namespace vorn::base
