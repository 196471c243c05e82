// Stand-ins for the package's tests and fuzz target: a scripted connection,
// a job handler that records what it is given, a machine whose snapshots and
// controls are set piece by piece, and a log that keeps its records.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/mailbox.h"
#include "internal/runner/connection/connection.h"
#include "internal/runner/connection/websocket.h"

namespace vorn::connection {

// Messages queued with Push are read in order; every written message is kept.

class FakeConn final : public Conn {
 public:
  void Push(std::string message) { incoming_.Put(std::move(message)); }

  // Waits in the mailbox without holding mu_, so Write and Written still go through while the
  // session blocks here.
  base::Result<std::string> Read(const base::Context& ctx) override { return incoming_.Take(ctx); }

  // The failure check comes before the append, so a refused message does not show up in Written.
  // Close is not consulted: a write after it is still recorded.
  base::Status Write(const base::Context&, std::string message) override {
    std::lock_guard lock(mu_);
    if (fail_writes_) return base::Failf("write failed");
    written_.push_back(std::move(message));
    return base::Ok();
  }

  base::Status Ping(const base::Context&) override { return base::Ok(); }
  void Close() override { incoming_.Close(); }

  void FailWrites(bool fail) {
    std::lock_guard lock(mu_);
    fail_writes_ = fail;
  }
  std::vector<std::string> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  base::Mailbox<std::string> incoming_;
  // Guards fail_writes_ and written_; mutable so that the const Written can lock it.
  mutable std::mutex mu_;
  bool fail_writes_ = false;
  std::vector<std::string> written_;
};

// Records every start and command; tests wait on it.
class RecordingHandler final : public Handler {
 public:
  void Start(const protocol::JobStart& start) override {
    Record([&] { starts_.push_back(start); });
  }
  void Command(const protocol::JobCommandFrame& frame) override {
    Record([&] { commands_.push_back(frame); });
  }
  std::vector<protocol::JobStart> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<protocol::JobCommandFrame> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds timeout = std::chrono::seconds(240)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      // pred may call Starts or Commands, which lock mu_, and std::mutex is not recursive, so
      // calling it with the lock held would deadlock. The lock is taken back before returning
      // because wait_for requires it.
      lock.unlock();
      const bool ok = pred();
      lock.lock();
      return ok;
    });
  }

 private:
  // Runs f under mu_ and notifies after the inner block has released it, so a woken waiter does
  // not run straight into a held mutex.
  template <class F>
  void Record(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    changed_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<protocol::JobStart> starts_;
  std::vector<protocol::JobCommandFrame> commands_;
};

// Snapshots and controls made of functions; an unset function reports
// nothing or ignores the control.
class FakeMachine final : public Snapshots, public Controls {
 public:
  // No lock guards these functions, so a test sets them before another thread can call the
  // machine. clis, agents and previews return plain values: once set, they report a value on every
  // call.
  std::function<std::vector<std::string>()> clis;
  std::function<std::vector<protocol::Agent>()> agents;
  // Returns an optional, so a set function can still report nothing on a given call; chats, repos,
  // setup and load do the same.
  std::function<std::optional<protocol::Readiness>()> readiness;
  std::function<std::optional<std::vector<protocol::LocalChat>>()> chats;
  std::function<std::optional<protocol::RunnerRepos>()> repos;
  std::function<std::optional<protocol::RunnerSetup>()> setup;
  std::function<protocol::RunnerPreviews()> previews;
  std::function<std::optional<protocol::RunnerLoad>()> load;
  // Every control handed on, as "<frame name> <detail>".
  std::function<void(const std::string& control)> on_control;

  std::optional<std::vector<std::string>> CLIs() override { return Maybe(clis); }
  std::optional<std::vector<protocol::Agent>> Agents() override { return Maybe(agents); }
  std::optional<protocol::Readiness> Readiness() override { return readiness ? readiness() : std::nullopt; }
  std::optional<std::vector<protocol::LocalChat>> Chats() override { return chats ? chats() : std::nullopt; }
  std::optional<protocol::RunnerRepos> Repos() override { return repos ? repos() : std::nullopt; }
  std::optional<protocol::RunnerSetup> Setup() override { return setup ? setup() : std::nullopt; }
  std::optional<protocol::RunnerPreviews> Previews() override { return Maybe(previews); }
  std::optional<protocol::RunnerLoad> Load() override { return load ? load() : std::nullopt; }

  // This and the handlers below reduce a frame to one line: the name api gives "repo.request api".
  // Fields left out of the line are lost to the test.
  void OnRepoRequest(const std::string& name) override { Note("repo.request " + name); }
  void OnSetupRequest(const protocol::SetupRequest& r) override { Note("setup.request " + r.task_id); }
  void OnSetupInput(const protocol::SetupInput& in) override { Note("setup.input " + in.task_id); }
  void OnAgentUpdates(bool on) override { Note(on ? "agent.updates true" : "agent.updates false"); }
  void OnSecretPublication(const protocol::GitHubSecretPublication& p) override { Note("secret " + p.name); }
  // Unlike OnSecretPublication this includes the value: name KEY with value v gives "private
  // secret KEY=v", so a test can check what was handed on.
  void OnPrivateSecretPublication(const protocol::GitHubSecretPublication& p, const std::string& value) override {
    Note("private secret " + p.name + "=" + value);
  }
  void OnCloseProgram(const protocol::CloseProgram& c) override { Note("load.close " + c.name); }
  void OnPreviewRequest(const protocol::PreviewRequest& r) override { Note("preview.request " + r.job_id); }
  void OnPreviewConnect(const protocol::PreviewConnect& c) override { Note("preview.connect " + c.stream_id); }

 private:
  // Keeps "no report" apart from an empty one: with clis unset CLIs gives nullopt, with clis
  // returning an empty vector it gives an optional holding that vector.
  template <class T>
  static std::optional<T> Maybe(const std::function<T()>& fn) {
    if (!fn) return std::nullopt;
    return fn();
  }
  void Note(const std::string& control) {
    if (on_control) on_control(control);
  }
};

// A logger whose text records are kept.
class LogCapture {
 public:
  // The sink captures this, so the object has to stay where it was built; its mutex member already
  // rules out copies and moves.
  LogCapture()
      : log_(base::LogFormat::kText, base::LogLevel::kDebug, [this](std::string_view record) {
          {
            std::lock_guard lock(mu_);
            records_.emplace_back(record);
          }
          changed_.notify_all();
        }) {}
  const base::Logger& log() const { return log_; }
  std::vector<std::string> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Records holding every one of the parts.
  size_t Count(std::initializer_list<std::string_view> parts) const {
    // Scans the copy from Records, so mu_ is not held meanwhile. With records "dial ok" and "dial
    // failed", the parts "dial" and "ok" count 1; an empty list of parts counts every record.
    size_t n = 0;
    for (const auto& r : Records()) {
      bool all = true;
      for (auto p : parts) all = all && r.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  bool Has(std::initializer_list<std::string_view> parts) const { return Count(parts) > 0; }
  // Waits until a record holds every one of the parts.
  bool WaitFor(std::initializer_list<std::string_view> parts,
               std::chrono::seconds timeout = std::chrono::seconds(240)) const {
    // Scans records_ directly because Count would lock mu_ a second time and deadlock. The scan
    // runs before the first wait, so a record logged earlier counts too.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& r : records_) {
        bool all = true;
        for (auto p : parts) all = all && r.find(p) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> records_;
  // Declared last, so the mutex, condition variable and records its sink uses exist before it does
  // and are destroyed after it.
  base::Logger log_;
};

}  // namespace vorn::connection
