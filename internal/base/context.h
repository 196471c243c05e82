// Context: cancellation and deadlines as a tree, plus request-scoped values.
//
// A Context is a cheap shared handle. Cancelling a context cancels all of its
// descendants; Done() is an Event that closes on cancellation. Err() says why
// (Canceled or DeadlineExceeded) and Cause() gives the cause given to
// cancel-with-cause (or Err() when none was given).
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/event.h"

namespace vorn::base {

// The sentinel errors a context ends with: "context canceled" and
// "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  Context();

  Event Done() const;
  bool IsDone() const { return Done().Closed(); }
  // Canceled() or DeadlineExceeded() once done; ok before.
  Status Err() const;
  // The cause given to CancelCause; Err() otherwise; ok while not done.
  Status Cause() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // The value stored under key by WithValue on this context or an ancestor.
  const std::any* Value(const std::string& key) const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(const Error& cause)>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point t);
// Keeps the parent's values but never ends with it (for work that must finish
// after its caller was cancelled).
Context WithoutCancel(const Context& parent);
Context WithValue(const Context& parent, std::string key, std::any value);

// Sleeps for d or until ctx ends; returns ctx's error when it ended first.
Status SleepCtx(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace vorn::base
