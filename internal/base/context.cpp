#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vorn::base {

const Error& Canceled() {
  // Leaked on purpose: the deadline thread may still use it during exit.
  static const Error* err = new Error(Error::Sentinel("context canceled"));
  return *err;
}

const Error& DeadlineExceeded() {
  static const Error* err = new Error(Error::Sentinel("context deadline exceeded"));
  return *err;
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// One thread for every context deadline in the process. Started on first use
// and kept for the life of the process (the object is leaked on purpose, so
// that no static destructor can pull it away from a context still in use).
class DeadlineScheduler {
 public:
  using Key = std::pair<SteadyTime, uint64_t>;

  static DeadlineScheduler& Get() {
    static DeadlineScheduler* s = new DeadlineScheduler();
    return *s;
  }

  Key Add(SteadyTime at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this] { Loop(); });
    Key key{at, next_id_++};
    bool earliest = timers_.empty() || at < timers_.begin()->first.first;
    timers_.emplace(key, std::move(fn));
    if (earliest) cv_.notify_one();
    return key;
  }

  void Remove(const Key& key) {
    std::lock_guard lock(mu_);
    timers_.erase(key);
  }

 private:
  DeadlineScheduler() = default;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      SteadyTime at = first->first.first;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      timers_.erase(first);
      // Run outside the lock: the callback cancels contexts, which removes
      // other timers.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> timers_;
  uint64_t next_id_ = 0;
  std::jthread thread_;
};

// The cancellable part of a context. Value contexts share their parent's node;
// the root and WithoutCancel contexts have none (never done).
//
// Ownership runs from child to parent (a child keeps its parent alive); a
// parent only knows its children weakly, and a child leaves its parent's list
// when it is cancelled or destroyed, so abandoned children do not pile up.
struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::shared_ptr<CancelNode> parent;
  std::optional<SteadyTime> deadline;
  Event done;

  std::mutex mu;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::unordered_map<CancelNode*, std::weak_ptr<CancelNode>> children;
  std::optional<DeadlineScheduler::Key> timer;

  ~CancelNode() {
    if (timer) DeadlineScheduler::Get().Remove(*timer);
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(this);
    }
  }

  void Cancel(const Error& e, const Error& c) {
    std::unordered_map<CancelNode*, std::weak_ptr<CancelNode>> kids;
    std::optional<DeadlineScheduler::Key> t;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      cause = c;
      kids.swap(children);
      t.swap(timer);
      done.Close();
    }
    if (t) DeadlineScheduler::Get().Remove(*t);
    for (auto& [raw, weak] : kids) {
      if (auto kid = weak.lock()) kid->Cancel(e, c);
    }
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(this);
    }
  }
};

}  // namespace

struct Context::State {
  std::shared_ptr<const State> parent;
  std::shared_ptr<CancelNode> node;
  bool has_value = false;
  std::string key;
  std::any value;
};

namespace {

const std::shared_ptr<Context::State>& RootState() {
  static const std::shared_ptr<Context::State>* root =
      new std::shared_ptr<Context::State>(std::make_shared<Context::State>());
  return *root;
}

// A child node under parent's node (if any), done at once when the parent
// already is.
std::shared_ptr<CancelNode> NewNode(const Context& parent, std::optional<SteadyTime> deadline) {
  auto node = std::make_shared<CancelNode>();
  node->parent = parent.state()->node;
  node->deadline = deadline;
  if (node->parent) {
    CancelNode& p = *node->parent;
    std::unique_lock lock(p.mu);
    if (p.err) {
      Error e = *p.err, c = *p.cause;
      lock.unlock();
      node->Cancel(e, c);
    } else {
      p.children.emplace(node.get(), node);
    }
  }
  return node;
}

Context ContextOf(const Context& parent, std::shared_ptr<CancelNode> node) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->node = std::move(node);
  return Context(std::move(s));
}

}  // namespace

Context::Context() : state_(RootState()) {}

Event Context::Done() const {
  return state_->node ? state_->node->done : Event::Never();
}

Status Context::Err() const {
  if (!state_->node) return Ok();
  std::lock_guard lock(state_->node->mu);
  if (state_->node->err) return Fail(*state_->node->err);
  return Ok();
}

Status Context::Cause() const {
  if (!state_->node) return Ok();
  std::lock_guard lock(state_->node->mu);
  if (state_->node->cause) return Fail(*state_->node->cause);
  return Ok();
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  return state_->node ? state_->node->deadline : std::nullopt;
}

const std::any* Context::Value(const std::string& key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewNode(parent, parent.Deadline());
  Context ctx = ContextOf(parent, node);
  return {ctx, [node] { node->Cancel(Canceled(), Canceled()); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto node = NewNode(parent, parent.Deadline());
  Context ctx = ContextOf(parent, node);
  return {ctx, [node](const Error& cause) { node->Cancel(Canceled(), cause); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point t) {
  auto current = parent.Deadline();
  if (current && *current <= t) return WithCancel(parent);  // the parent ends first anyway
  auto node = NewNode(parent, t);
  Context ctx = ContextOf(parent, node);
  CancelFunc cancel = [node] { node->Cancel(Canceled(), Canceled()); };
  if (std::chrono::steady_clock::now() >= t) {
    node->Cancel(DeadlineExceeded(), DeadlineExceeded());
    return {ctx, cancel};
  }
  std::weak_ptr<CancelNode> weak = node;
  std::lock_guard lock(node->mu);
  if (!node->err) {
    node->timer = DeadlineScheduler::Get().Add(t, [weak] {
      if (auto n = weak.lock()) n->Cancel(DeadlineExceeded(), DeadlineExceeded());
    });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, DeadlineAfter(d));
}

Context WithoutCancel(const Context& parent) {
  return ContextOf(parent, nullptr);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->node = parent.state()->node;
  s->has_value = true;
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(std::move(s));
}

Status SleepCtx(const Context& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return ctx.Err();
  Event done = ctx.Done();
  if (done.WaitFor(d)) return ctx.Err();
  return Ok();
}

}  // namespace vorn::base
