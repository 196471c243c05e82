#include "internal/base/fake_clock.h"

namespace vorn::base {

namespace {
constexpr int64_t kDefaultStartUnix = 1704067200;  // 2024-01-01T00:00:00Z
}

FakeClock::FakeClock() : FakeClock(Time{kDefaultStartUnix, 0, 0}) {}

// The monotonic reading starts a day past the steady clock's epoch so that
// code subtracting from it never sees a negative time point.
FakeClock::FakeClock(Time start) : now_(start), mono_(std::chrono::steady_clock::time_point(std::chrono::hours(24))) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

Status FakeClock::Sleep(const Context& ctx, Duration d) const {
  const Event done[] = {ctx.Done()};
  if (SleepOn(done, d, std::nullopt)) return ctx.Err();
  return Ok();
}

std::optional<size_t> FakeClock::WaitUntil(std::span<const Event> events,
                                           std::chrono::steady_clock::time_point deadline) const {
  return SleepOn(events, Duration::zero(), deadline);
}

std::optional<size_t> FakeClock::SleepOn(std::span<const Event> events, Duration d,
                                         std::optional<std::chrono::steady_clock::time_point> at) const {
  std::list<Sleeper>::iterator me;
  {
    std::lock_guard lock(mu_);
    if (at) d = *at - mono_;
    sleeps_.push_back(d);
    if (d <= Duration::zero()) {
      changed_.notify_all();
      for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].Closed()) return i;
      }
      return std::nullopt;
    }
    me = sleepers_.insert(sleepers_.end(), Sleeper{mono_ + d, Event(), false});
    changed_.notify_all();
  }
  // Only this call erases its entry, so `me` stays valid while it waits. The
  // wake-up goes last, so that an event closed at the same time wins.
  std::vector<Event> all(events.begin(), events.end());
  all.push_back(me->woken);
  const auto got = WaitAny(all);
  {
    std::lock_guard lock(mu_);
    sleepers_.erase(me);
    changed_.notify_all();
  }
  if (got && *got < events.size()) return got;
  return std::nullopt;
}

void FakeClock::SetNow(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
  mono_ += d;
  for (Sleeper& s : sleepers_) {
    if (!s.fired && s.wake <= mono_) {
      s.fired = true;
      s.woken.Close();
    }
  }
  changed_.notify_all();
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return PendingLocked();
}

size_t FakeClock::PendingLocked() const {
  size_t n = 0;
  for (const Sleeper& s : sleepers_) n += s.fired ? 0 : 1;
  return n;
}

bool FakeClock::WaitForSleepers(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return PendingLocked() >= n; });
}

}  // namespace vorn::base
