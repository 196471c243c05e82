// A job's actor: the one task that changes the job's machine record. Inputs
// reach it only through its mailbox (unbounded, first in first out, with a
// one-slot wake-up); for each it completes the input, asks the state
// machine, stores the new record, publishes the phase and carries out the
// effects. Runs go on in a task of their own and post a finished input back.
// An actor with nothing to do for the idle timeout retires; the job's next
// input gets a fresh one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/event.h"
#include "internal/base/mailbox.h"
#include "internal/runner/chatfollow/follow.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/machine.h"
#include "internal/runner/executor/merge_counts.h"
#include "internal/runner/executor/queue.h"

namespace vorn::executor {

class Executor;
class Run;

// Terminal turns of a followed chat to mirror; the chat follower fills it.
struct MirrorBatch {
  std::vector<chatfollow::ChatItem> items;
  int64_t from = 0;  // the follow's offset the items start at
  int64_t to = 0;    // the offset just after them
};

// One mailbox entry.
struct Envelope {
  Input in;
  // Mirror input only: the batch, and where the one yes/no answer goes.
  std::optional<MirrorBatch> mirror;
  std::function<void(bool)> replied;
  // Sweep input that someone waits for: closed once it was dealt with.
  std::optional<base::Event> swept;
};

class Actor : public std::enable_shared_from_this<Actor> {
 public:
  Actor(Executor& e, std::string job_id);
  ~Actor();
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Starts the loop task; once, right after construction.
  void Begin();
  // Appends without waiting.
  void Put(Envelope envelope) { box_.Put(std::move(envelope)); }
  SeqCounter& seqs() { return seqs_; }
  MergeCounters& merges() { return merges_; }
  Phase phase() const { return static_cast<Phase>(phase_.load()); }
  const std::string& job_id() const { return job_id_; }

  // Ends the loop and cancels the current run; Join waits for both.
  void Stop();
  void Join();
  // The loop has ended (its task only returns from here on).
  bool Finished() const { return finished_.load(); }

  // The title last emitted for the job in this actor's life; none before
  // the first (the journal then tells the job's title).
  std::optional<std::string> title() const;
  void set_title(std::string title);

 private:
  void Loop();
  void Handle(Envelope envelope);
  Input Observe(Input in);
  void ResolveBareJob(Input& in);
  void ObserveQueueIdentity(Input& in);
  QueueHistory& History();
  void Apply(Effect& effect, Envelope& envelope, bool& committed, bool& swept);
  void Retire();
  void LaunchRun(const Launch& launch, std::optional<base::Event> done);
  std::shared_ptr<Run> CurrentRun();

  Executor& e_;
  const std::string job_id_;
  base::Mailbox<Envelope> box_;
  SeqCounter seqs_;
  MergeCounters merges_;
  base::Event stop_;
  std::atomic<int32_t> phase_{0};
  std::atomic<bool> finished_{false};

  // Owned by the loop task.
  JobMachine state_;
  bool saved_ = false;
  bool exited_ = false;
  std::optional<QueueHistory> identities_;

  std::mutex run_mu_;
  std::shared_ptr<Run> run_;  // guarded by run_mu_; the latest launch, never cleared
  std::jthread run_task_;     // touched by the loop task only

  mutable std::mutex title_mu_;
  std::optional<std::string> title_;  // guarded by title_mu_

  std::mutex join_mu_;
  std::jthread loop_;  // guarded by join_mu_ once started
};

}  // namespace vorn::executor
