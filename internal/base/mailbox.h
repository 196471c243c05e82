// Mailbox<T>: an unbounded first-in-first-out queue for one consumer (an
// actor) and any number of producers.
//
// Put never blocks. The wake-up is a single slot: Ready() is an Event that is
// closed while the mailbox holds items (or is closed), however many items
// arrived, so a consumer can wait on it together with timers and contexts via
// WaitAny and then drain with TryTake until it comes back empty. After the
// mailbox is drained Ready() hands out a fresh event; an event fetched earlier
// may therefore report a wake-up for items already taken, which TryTake
// returning nothing reveals.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/event.h"

namespace vorn::base {

// The error Take gives once the mailbox is closed and empty: "mailbox closed".
const Error& MailboxClosed();

template <class T>
class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Appends item; false (and the item is dropped) once the mailbox is closed.
  bool Put(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    ready_.Close();
    return true;
  }

  // The oldest item, or nothing when the mailbox is empty.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // The oldest item, waiting for one until ctx ends. Items put before Close
  // are still handed out; after that Take fails with MailboxClosed(). When ctx
  // ends first, fails with ctx's error.
  Result<T> Take(const Context& ctx) {
    for (;;) {
      Event ready;
      {
        std::lock_guard lock(mu_);
        if (auto item = PopLocked()) return std::move(*item);
        if (closed_) return Fail(MailboxClosed());
        ready = ready_;
      }
      const Event events[] = {ready, ctx.Done()};
      if (WaitAny(events) == 1) return Fail(ctx.Err().error());
    }
  }

  // Closed while items are waiting or the mailbox is closed.
  Event Ready() const {
    std::lock_guard lock(mu_);
    return ready_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool Empty() const { return Size() == 0; }

  // Refuses further items and wakes a waiting Take; queued items stay takeable.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.Close();
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    // Keep the invariant: ready_ is closed exactly while there is something to
    // report.
    if (items_.empty() && !closed_) ready_ = Event();
    return item;
  }

  mutable std::mutex mu_;
  std::deque<T> items_;
  Event ready_;
  bool closed_ = false;
};

}  // namespace vorn::base
