// A worker whose turns and compactions the test scripts: every request is
// recorded, and the capabilities it reports are the test's to choose.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/workers/worker.h"

namespace vorn::executor {

// The engine writes the request lists while a test reads them, so mu_ guards both lists and cv_
// wakes a waiting test after each new entry. The hooks, caps and session_title are read without
// that lock, so they must not change once the engine runs.
class ScriptWorker final : public workers::Worker,
                           public workers::CapabilityReporter,
                           public workers::Compactor,
                           public workers::Titler {
 public:
  // n counts the worker's turns from 1.
  using TurnFn = std::function<base::Result<workers::Outcome>(const base::Context& ctx, const workers::Turn& turn,
                                                              workers::Emitter& emitter, int n)>;
  using CompactFn =
      std::function<base::Result<workers::Compaction>(const base::Context& ctx, workers::Emitter& emitter)>;

  explicit ScriptWorker(std::string name = "script") : name_(std::move(name)) {}

  // Set before the engine is built.
  TurnFn on_turn;  // default: the reply "ok"
  // Left empty, Compact answers with a default Compaction, though the request is still recorded.
  CompactFn on_compact;
  workers::Capabilities caps;
  std::string session_title;

  std::string Name() const override { return name_; }
  base::Result<workers::Outcome> RunTurn(const base::Context& ctx, workers::Turn turn,
                                         workers::Emitter& emitter) override {
    int n = 0;
    {
      // The turn is recorded and counted in one locked step, so two turns cannot get the same
      // number. The lock ends before on_turn runs, which lets a script block or call Turns()
      // without a deadlock. WaitTurns can therefore return while the turn is still running.
      std::lock_guard lock(mu_);
      turns_.push_back(turn);
      n = static_cast<int>(turns_.size());
    }
    cv_.notify_all();
    if (!on_turn) {
      emitter.Assistant("ok");
      return workers::Outcome{};
    }
    return on_turn(ctx, turn, emitter, n);
  }
  workers::Capabilities Capabilities() override { return caps; }
  base::Result<workers::Compaction> Compact(const base::Context& ctx, workers::Turn turn,
                                            workers::Emitter& emitter) override {
    {
      std::lock_guard lock(mu_);
      compactions_.push_back(turn);
    }
    cv_.notify_all();
    return on_compact ? on_compact(ctx, emitter) : workers::Compaction{};
  }
  std::string SessionTitle(const std::string&) override { return session_title; }

  std::vector<workers::Turn> Turns() {
    std::lock_guard lock(mu_);
    return turns_;
  }
  size_t Compactions() {
    std::lock_guard lock(mu_);
    return compactions_.size();
  }
  bool WaitTurns(size_t n) {
    // Counts requests since construction, so a turn recorded before the call satisfies it too. It
    // returns false if fewer than n have arrived after 30 seconds.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return turns_.size() >= n; });
  }
  bool WaitCompactions(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return compactions_.size() >= n; });
  }

 private:
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<workers::Turn> turns_;
  std::vector<workers::Turn> compactions_;
};

}  // namespace vorn::executor
