/*
 * Keeps per-job memory for the delivery work, each part behind its own mutex. The timers share one
 * task, started by the first Schedule, that sleeps until the earliest due time and is woken when a
 * timer is added, replaced or cancelled. Stop ends that task for good.
 */
#include "internal/runner/executor/delivery_watch.h"

#include <algorithm>

#include "internal/base/ticker.h"

namespace vorn::executor {

void AutoMergeSet::Add(const std::string& job_id) {
  std::lock_guard lock(mu_);
  ids_[job_id] = true;
}

void AutoMergeSet::Remove(const std::string& job_id) {
  std::lock_guard lock(mu_);
  ids_.erase(job_id);
}

std::vector<std::string> AutoMergeSet::List() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(ids_.size());
  for (const auto& [id, on] : ids_) out.push_back(id);
  return out;
}

bool AutoMergeSet::Contains(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  return ids_.contains(job_id);
}

bool AutoMergeSet::LoadOnce() {
  std::lock_guard lock(mu_);
  if (loaded_) return false;
  loaded_ = true;
  return true;
}

bool PRWatchCache::OpenAt(const std::string& job_id, base::Time at, const std::function<bool()>& read) {
  std::lock_guard lock(mu_);
  // The times are compared for equality, so an earlier time also causes a new read.
  if (auto it = seen_.find(job_id); it != seen_.end() && it->second == at) return open_[job_id];
  // The mutex is held here, so read must not call OpenAt on the same cache.
  const bool open = read();
  seen_[job_id] = at;
  open_[job_id] = open;
  return open;
}

void PostMergeTimers::Schedule(const std::string& job_id, base::Duration delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Saturating keeps a huge delay in the far future instead of wrapping into the past.
    timers_[job_id] = Entry{base::SaturatingAdd(clock_.Monotonic(), delay), std::move(fn)};
    if (!task_.joinable()) task_ = std::jthread([this] { Loop(); });
  }
  changed_.Send();
}

void PostMergeTimers::Cancel(const std::string& job_id) {
  {
    std::lock_guard lock(mu_);
    if (timers_.erase(job_id) == 0) return;
  }
  changed_.Send();
}

std::optional<std::chrono::steady_clock::time_point> PostMergeTimers::Due(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = timers_.find(job_id);
  if (it == timers_.end()) return std::nullopt;
  return it->second.due;
}

void PostMergeTimers::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timers_.clear();
    // Moved out so the join happens without the mutex, which Loop needs to finish; a second Stop
    // finds nothing to join. A timer's function must not call Stop, as the task would join itself.
    task = std::move(task_);
  }
  stop_.Close();
  if (task.joinable()) task.join();
}

void PostMergeTimers::Loop() {
  for (;;) {
    auto next = std::chrono::steady_clock::time_point::max();
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, entry] : timers_) next = std::min(next, entry.due);
    }
    const base::Event events[] = {stop_, changed_.Ready()};
    const auto got = clock_.WaitUntil(events, next);
    if (got == 0) return;
    if (got == 1) {
      // Takes the wake-up, then goes round to work out the earliest due time again.
      changed_.TryReceive();
      continue;
    }
    // Due timers leave the map before their functions run, so a Schedule
    // made by a function (or meanwhile) is a new timer, never lost.
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      const auto now = clock_.Monotonic();
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.due <= now) {
          due.push_back(std::move(it->second.fn));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Functions that are due together run one after another in job id order, and a slow one delays
    // the rest.
    for (auto& fn : due) fn();
  }
}

}  // namespace vorn::executor
