// What the end-to-end tests of `vorn start` share: one running `vorn`
// process with its standard error kept for failure messages, and the job
// events the relay stand-in received.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/events.h"
#include "internal/runner/credentials/credentials.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"

namespace vorn::e2e {

// The longest a test waits for work it drives itself (a start, a job, a
// flood of output): as long as the runner it starts may live, within the
// test's own limit. A busy machine makes that work slow, never wrong, so a
// shorter wait would only fail a test that was passing.
inline constexpr std::chrono::seconds kDrivenWork{540};

// Started at construction; stopped with SIGTERM and waited for when it goes
// out of scope, unless Kill ended it first.
class RunningVorn {
 public:
  RunningVorn(base::ProcessSpec spec, base::Duration limit) {
    spec.keep_output = false;
    spec.timeout = limit;
    spec.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      err_ += std::string(line) + "\n";
      cv_.notify_all();
    };
    auto started = base::Process::Start(spec);
    EXPECT_TRUE(started) << started.error().Message();
    if (started) process_ = std::move(*started);
  }
  ~RunningVorn() {
    if (!process_) return;
    (void)process_->Signal(SIGTERM);
    (void)process_->Wait(base::Background());
  }
  RunningVorn(const RunningVorn&) = delete;
  RunningVorn& operator=(const RunningVorn&) = delete;

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Waits until its standard error holds text n times; false when the
  // ceiling passed first.
  bool WaitFor(std::string_view text, size_t n = 1, base::Duration ceiling = kDrivenWork) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, ceiling, [&] { return Count(err_, text) >= n; });
  }
  static size_t Count(std::string_view in, std::string_view text) {
    size_t n = 0;
    for (size_t at = in.find(text); at != std::string_view::npos; at = in.find(text, at + text.size())) ++n;
    return n;
  }
  // Kills the process as a crash would, and waits for it.
  void Kill() { End(false); }
  // Kills the process alone, not its group, as a crash does: what it
  // started in its own group lives on. Waits for it.
  void KillAlone() {
    if (!process_) return;
    ::kill(process_->Pid(), SIGKILL);
    (void)process_->Wait(base::Background());
    process_.reset();
  }
  // Stops it as the service manager does (SIGTERM), and waits for it.
  void Stop() { End(true); }

 private:
  void End(bool term) {
    if (!process_) return;
    (void)(term ? process_->Signal(SIGTERM) : process_->Kill());
    (void)process_->Wait(base::Background());
    process_.reset();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  std::unique_ptr<base::Process> process_;
};

// Lines a running program writes (its standard error, say), waited on.
class Lines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    text_ += std::string(line) + "\n";
    cv_.notify_all();
  }
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDrivenWork, [&] { return text_.find(text) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Links the runner of the home folder to the stand-ins, as the runner
// "run_e2e" named "E2E".
inline base::Status SaveCredentials(const std::string& home, const standin::Console& console,
                                    const relaystandin::RelayStandin& relay) {
  return credentials::Save(home + "/credentials.json", {.server_url = console.URL(),
                                                        .relay_url = relay.URL(),
                                                        .runner_credential = standin::Console::kRunnerCredential,
                                                        .runner_id = "run_e2e",
                                                        .runner_name = "E2E"});
}

// The events of one job the relay received, on every connection, in
// arrival order.
inline std::vector<protocol::JobEvent> JobEventsOf(const relaystandin::RelayStandin& relay, const std::string& job_id) {
  std::vector<protocol::JobEvent> events;
  for (const auto& f : relaystandin::OfType(relay.AllFrames(), protocol::kFrameJobEvent)) {
    auto e = base::FromJSON<protocol::JobEvent>(f.data);
    if (e && e->job_id == job_id) events.push_back(std::move(*e));
  }
  return events;
}

}  // namespace vorn::e2e
