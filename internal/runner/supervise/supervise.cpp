#include "internal/runner/supervise/supervise.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/platform.h"

namespace vorn::supervise {

namespace {

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

struct Group::State {
  base::Context ctx;
  base::CancelFunc cancel;             // cancels ctx's parent: Stop
  base::CancelCauseFunc cancel_cause;  // cancels ctx itself: the first error

  std::mutex mu;
  std::optional<base::Error> first;
  std::map<std::string, int> running;
  // Tasks started and not yet returned, and an event closed whenever that
  // count is zero (a fresh open one is made when it leaves zero).
  int active = 0;
  base::Event idle;
  std::vector<Worker> workers;
  bool abandoned = false;  // Wait gave up on the tasks still running

  State() { idle.Close(); }

  // Bookkeeping when a task returns; err is its error, if any.
  void Finished(const std::string& name, const base::Status& st) {
    bool failed_first = false;
    {
      std::lock_guard lock(mu);
      if (--running[name] == 0) running.erase(name);
      if (!st && !first) {
        first = st.error();
        failed_first = true;
      }
      if (--active == 0) idle.Close();
    }
    if (failed_first) cancel_cause(st.error());
  }
};

std::pair<Group, base::Context> New(const base::Context& parent) {
  auto s = std::make_shared<Group::State>();
  auto [outer, cancel] = base::WithCancel(parent);
  auto [ctx, cancel_cause] = base::WithCancelCause(outer);
  s->ctx = ctx;
  s->cancel = cancel;
  s->cancel_cause = cancel_cause;
  return {Group(s), ctx};
}

Group& Group::operator=(Group&& other) noexcept {
  if (this != &other) {
    Shutdown();
    state_ = std::move(other.state_);
  }
  return *this;
}

Group::~Group() { Shutdown(); }

void Group::Go(std::string name, Task task) {
  State& s = *state_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(s.mu);
  ++s.running[name];
  if (s.active++ == 0) s.idle = base::Event();
  try {
    // The thread keeps the state alive: it may outlive the group (see ~Group).
    s.workers.push_back({std::thread([state = state_, name, task = std::move(task), done] {
                           // Named for the task, so a look at the process's
                           // threads tells them apart.
                           base::NameThisThread(name);
                           base::Status st = task(state->ctx);
                           state->Finished(name, st);
                           done->store(true);
                         }),
                         done});
  } catch (const std::system_error& e) {
    // No thread for the task: count it as a task that failed at once.
    if (--s.running[name] == 0) s.running.erase(name);
    if (--s.active == 0) s.idle.Close();
    base::Error err = base::Errorf("start {}: {}", name, e.what());
    if (!s.first) {
      s.first = err;
      // Cancelling takes no lock of ours, and wakes only context waiters.
      s.cancel_cause(err);
    }
  }
}

void Group::Stop() { state_->cancel(); }

Group::WaitResult Group::Wait(base::Duration grace) {
  State& s = *state_;
  auto first_error = [&s]() -> base::Status {
    std::lock_guard lock(s.mu);
    if (s.first) return base::Fail(*s.first);
    return base::Ok();
  };
  base::Event idle;
  {
    std::lock_guard lock(s.mu);
    idle = s.idle;
  }
  const std::array<base::Event, 2> events{idle, s.ctx.Done()};
  if (base::WaitAny(events) == 0u || idle.WaitFor(grace)) {
    Stop();
    return {{}, first_error()};
  }
  std::lock_guard lock(s.mu);
  s.abandoned = true;
  WaitResult r;
  for (const auto& [name, count] : s.running) r.still_running.push_back(name);  // std::map: sorted bytewise
  if (s.first) r.status = base::Fail(*s.first);
  return r;
}

void Group::Shutdown() {
  if (!state_) return;
  Stop();
  std::vector<Worker> workers;
  bool abandoned;
  {
    std::lock_guard lock(state_->mu);
    workers.swap(state_->workers);
    abandoned = state_->abandoned;
  }
  for (Worker& w : workers) {
    if (abandoned && !w.done->load()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
  state_.reset();
}

}  // namespace vorn::supervise
