// A bounded first-in-first-out queue between the tasks of one relay
// connection: the reading task hands acknowledgements to the outbox pump
// through one, the job engine hands reply drafts to the draft pump through
// another.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/event.h"

namespace vorn::connection {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) { space_.Close(); }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends item unless the queue is full; never waits.
  bool TryPut(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    PushLocked(std::move(item));
    return true;
  }

  // Appends item, waiting while the queue is full; false when ctx ended
  // first (the item is dropped).
  bool Put(const base::Context& ctx, T item) {
    for (;;) {
      base::Event space;
      {
        std::lock_guard lock(mu_);
        if (items_.size() < capacity_) {
          PushLocked(std::move(item));
          return true;
        }
        space = space_;
      }
      const base::Event events[] = {space, ctx.Done()};
      if (base::WaitAny(events) == 1) return false;
    }
  }

  // The oldest item, or nothing when empty.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (items_.empty()) ready_ = base::Event();
    space_.Close();
    return item;
  }

  // Closed while the queue holds items. An event fetched earlier may report
  // items already taken; TryTake tells.
  base::Event Ready() const {
    std::lock_guard lock(mu_);
    return ready_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  void PushLocked(T item) {
    items_.push_back(std::move(item));
    ready_.Close();
    if (items_.size() >= capacity_) space_ = base::Event();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  base::Event ready_;  // closed while items_ is not empty
  base::Event space_;  // closed while items_ is not full
};

}  // namespace vorn::connection
