#include "internal/runner/preview/tasks.h"

namespace vorn::preview {

void Tasks::Go(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
    const uint64_t id = next_++;
    // The task's last step takes the lock, so it finds its own thread in
    // running_ even when it ends at once.
    running_.emplace(id, std::thread([this, id, task = std::move(task)] {
                       task();
                       std::lock_guard done(mu_);
                       auto it = running_.find(id);
                       ended_.push_back(std::move(it->second));
                       running_.erase(it);
                       if (running_.empty()) idle_.notify_all();
                     }));
  }
  Reap(std::move(ended));
}

void Tasks::Wait() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_.empty(); });
    ended.swap(ended_);
  }
  Reap(std::move(ended));
}

void Tasks::Reap(std::vector<std::thread> ended) {
  for (std::thread& t : ended) t.join();
}

}  // namespace vorn::preview
