// A supervised group of named long-running tasks: the first task that fails
// stops them all, and at shutdown the group waits a bounded time and then
// names the tasks that have not stopped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::supervise {

using Task = std::function<base::Status(const base::Context&)>;

// The group owns one thread per task. Destroying it cancels the group context
// and joins every task, except those Wait reported as still running after its
// grace period: they are left to run until the process ends, since waiting
// for them is exactly what the caller gave up on.
class Group {
 public:
  Group(Group&&) noexcept = default;
  Group& operator=(Group&&) noexcept;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group();

  // Runs task on a thread of its own with the group context. The same name
  // may run more than once. An error from the task cancels the group context
  // (with the error as its cause) unless an earlier task already failed.
  void Go(std::string name, Task task);

  // Cancels the group context.
  void Stop();

  struct WaitResult {
    std::vector<std::string> still_running;  // sorted, each name once
    base::Status status;                     // the first task error
  };
  // Waits for every task to return; when the group context ends first, waits
  // at most grace longer. When everything returned, cancels the group and
  // returns no names and the first error. When the grace period ran out,
  // returns the names of the tasks still running and the first error so far,
  // leaving those tasks running. Called once, by the owner of the group.
  WaitResult Wait(base::Duration grace);

  struct State;

 private:
  friend std::pair<Group, base::Context> New(const base::Context& parent);
  explicit Group(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void Shutdown();
  std::shared_ptr<State> state_;
};

// A group and its context: a child of a cancellable child of parent, so it
// ends when parent ends, on Stop, or at the first task error.
std::pair<Group, base::Context> New(const base::Context& parent);

}  // namespace vorn::supervise
