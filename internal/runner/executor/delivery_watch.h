// The engine's memory for the delivery pipeline's background work: the jobs
// armed to merge when CI passes, the pull-request watch's cache of which
// jobs have an open pull request, and the post-merge clean-up timers. All
// three are caches of what the journals say (or, for the timers, of what
// the idle sweep re-arms), so losing them with the runner loses nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/event.h"
#include "internal/base/time.h"
#include "internal/base/wakeup.h"

namespace vorn::executor {

// The ids of the jobs armed to merge when CI passes. Each operation holds
// the mutex for its own body only; List hands out a copy.
class AutoMergeSet {
 public:
  void Add(const std::string& job_id);
  void Remove(const std::string& job_id);
  std::vector<std::string> List() const;
  bool Contains(const std::string& job_id) const;
  // True exactly once, on the first call: the caller fills the set from
  // the journals.
  bool LoadOnce();

 private:
  mutable std::mutex mu_;
  bool loaded_ = false;              // guarded by mu_
  std::map<std::string, bool> ids_;  // guarded by mu_
};

// Whether a job had an open pull request when its journal was last read,
// keyed by the journal's last-activity time so that an unchanged journal is
// not read again.
class PRWatchCache {
 public:
  // The remembered answer when the job's remembered time equals at; else
  // read() (called under the mutex), remembered with at.
  bool OpenAt(const std::string& job_id, base::Time at, const std::function<bool()>& read);

 private:
  std::mutex mu_;
  std::map<std::string, base::Time> seen_;  // guarded by mu_
  std::map<std::string, bool> open_;        // guarded by mu_
};

// One pending clean-up timer per job, fired on a task of its own on the
// engine's clock. A firing timer's function runs without the mutex held.
class PostMergeTimers {
 public:
  explicit PostMergeTimers(const base::Clock& clock) : clock_(clock) {}
  ~PostMergeTimers() { Stop(); }
  PostMergeTimers(const PostMergeTimers&) = delete;
  PostMergeTimers& operator=(const PostMergeTimers&) = delete;

  // Replaces the job's timer with one that calls fn after delay.
  void Schedule(const std::string& job_id, base::Duration delay, std::function<void()> fn);
  // Stops and forgets the job's timer; nothing when there is none.
  void Cancel(const std::string& job_id);
  // When the job's timer fires, on the clock's monotonic time; nothing
  // without one.
  std::optional<std::chrono::steady_clock::time_point> Due(const std::string& job_id) const;
  // Stops the task; pending timers never fire and new ones are not taken.
  void Stop();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  void Loop();

  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> timers_;  // guarded by mu_
  bool stopped_ = false;                 // guarded by mu_
  base::Wakeup changed_;
  base::Event stop_;
  std::jthread task_;  // started by the first Schedule; guarded by mu_ until Stop
};

// The three together, one per engine.
struct DeliveryWatch {
  explicit DeliveryWatch(const base::Clock& clock) : timers(clock) {}
  AutoMergeSet armed;
  PRWatchCache prs;
  PostMergeTimers timers;
};

}  // namespace vorn::executor
