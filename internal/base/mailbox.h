// Mailbox<T>: a first-in-first-out queue for one consumer (an actor) and any
// number of producers, unbounded or holding at most a given number of items.
//
// Put never waits: on a full bounded mailbox it refuses the item, and
// PutWait is the form that waits for room. The wake-up is a single slot:
// Ready() is an Event that is closed while the mailbox holds items (or is
// closed), however many items arrived, so a consumer can wait on it together
// with timers and contexts via WaitAny and then drain with TryTake until it
// comes back empty. After the mailbox is drained Ready() hands out a fresh
// event; an event fetched earlier may therefore report a wake-up for items
// already taken, which TryTake returning nothing reveals.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/event.h"

namespace vorn::base {

// The error Take and PutWait give once the mailbox is closed (for Take:
// closed and empty): "mailbox closed".
const Error& MailboxClosed();

template <class T>
class Mailbox {
 public:
  // Unbounded.
  Mailbox() : Mailbox(std::numeric_limits<size_t>::max()) {}
  // Holds at most capacity items (at least one).
  explicit Mailbox(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) { space_.Close(); }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Appends item without waiting; false (and the item is dropped) once the
  // mailbox is closed or while it is full.
  bool Put(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(item));
    return true;
  }

  // Appends item, waiting for room while the mailbox is full. Fails with
  // MailboxClosed() once the mailbox is closed, or with ctx's error when ctx
  // ends first; the item is then dropped.
  Status PutWait(const Context& ctx, T item) {
    for (;;) {
      Event space;
      {
        std::lock_guard lock(mu_);
        if (closed_) return Fail(MailboxClosed());
        if (items_.size() < capacity_) {
          PushLocked(std::move(item));
          return Ok();
        }
        space = space_;
      }
      const Event events[] = {space, ctx.Done()};
      if (WaitAny(events) == 1) return Fail(ctx.Err().error());
    }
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

  // Refuses further items and wakes a waiting Take or PutWait; queued items
  // stay takeable.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.Close();
    space_.Close();
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void PushLocked(T item) {
    items_.push_back(std::move(item));
    ready_.Close();
    if (items_.size() >= capacity_) {
      space_ = Event();
      full_ = true;
    }
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    // Keep the invariants: ready_ is closed exactly while there is something
    // to report, space_ exactly while there is room (or the mailbox is
    // closed).
    if (items_.empty() && !closed_) ready_ = Event();
    if (full_) {
      full_ = false;
      space_.Close();
    }
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;  // guarded by mu_
  Event ready_;          // guarded by mu_
  Event space_;          // guarded by mu_
  bool full_ = false;    // guarded by mu_; whether space_ is open
  bool closed_ = false;  // guarded by mu_
};

}  // namespace vorn::base
