// The manager's own tasks: previews, streams and the site watcher, each on a
// thread the group owns. A finished thread is joined when the next task
// starts or at Wait, so a long run with many streams does not pile them up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::preview {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs task on a thread of its own.
  void Go(std::function<void()> task);
  // Waits until every task started so far has ended.
  void Wait();

 private:
  // Joins the threads of ended tasks; called without the lock held.
  void Reap(std::vector<std::thread> ended);

  std::mutex mu_;
  std::condition_variable idle_;
  uint64_t next_ = 0;                        // guarded by mu_
  std::map<uint64_t, std::thread> running_;  // guarded by mu_
  std::vector<std::thread> ended_;           // guarded by mu_
};

}  // namespace vorn::preview
