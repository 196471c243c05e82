// vorn-demo: the whole road without an account. Runs the built `vorn start`
// with a throw-away home and git project against the local console and relay
// stand-ins on 127.0.0.1, sends one job to the echo worker, prints every job
// event the relay receives until the job's final status, then stops the
// runner and removes the throw-away folders.
//
//   cmake --build build --target vorn-demo && build/vorn-demo
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/testutil.h"
#include "tests/demo/throwaway_home.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"

namespace vorn {
namespace {

constexpr auto kJobLimit = std::chrono::seconds(60);

std::string Describe(const protocol::JobEvent& e) {
  return fmt::format("  #{:<3} {:<10} {}", e.seq, e.type.text(), e.payload.bytes);
}

// Prints job events as they arrive; true once a final status came.
bool FollowJob(const relaystandin::RelayStandin& relay) {
  size_t printed = 0;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + kJobLimit;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    (void)relay.WaitFor([&] { return relay.Count(protocol::kFrameJobEvent) > printed; },
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    const auto events = relaystandin::OfType(relay.AllFrames(), protocol::kFrameJobEvent);
    for (; printed < events.size(); ++printed) {
      auto e = base::FromJSON<protocol::JobEvent>(events[printed].data);
      if (!e) continue;
      std::cout << Describe(*e) << std::endl;
      if (e->type.text() == "status" && e->payload.bytes.find("\"running\"") == std::string::npos) finished = true;
    }
  }
  return finished;
}

int Demo(const std::string& vorn) {
  testutil::TempDir tmp;
  standin::Console console;
  relaystandin::RelayStandin relay;
  if (auto st = throwaway::Prepare(tmp, console, relay, "demo", "Demo"); !st) {
    std::cerr << "vorn-demo: " << st.error().Message() << "\n";
    return 1;
  }
  std::cout << "Relay stand-in at " << relay.URL() << "; home and project in " << tmp.str() << "\n";
  std::vector<std::string> env = base::CurrentEnviron();
  base::SetEnv(env, "QUORVANE_HOME", tmp.str() + "/home");
  auto runner = base::Process::Start({.argv = {vorn, "start"}, .env = env, .dir = tmp.str(), .keep_output = false,
                                      .on_stderr_line = [](std::string_view l) { std::cerr << "  runner| " << l << "\n"; }});
  if (!runner) {
    std::cerr << "vorn-demo: " << runner.error().Message() << "\n";
    return 1;
  }
  int status = 0;
  if (!relay.WaitFor([&] { return relay.Count(protocol::kFrameHello) > 0; })) {
    std::cerr << "vorn-demo: the runner never greeted the relay\n";
    status = 1;
  } else {
    std::cout << "The runner connected. Sending one job to the echo worker:\n";
    protocol::JobStart start;
    start.job = {.id = "job_demo", .runner_id = "run_demo", .repo = "demo", .cli = "echo",
                 .prompt = "Say hello to the demo"};
    start.next_seq = 1;
    (void)relay.SendFrame(protocol::kFrameJobStart, start);
    if (!FollowJob(relay)) {
      std::cerr << "vorn-demo: no final status within " << kJobLimit.count() << " s\n";
      status = 1;
    }
  }
  (void)(*runner)->Signal(SIGTERM);
  const base::ProcessResult ended = (*runner)->Wait(base::Background());
  std::cout << "The runner stopped (" << ended.StatusText() << ").\n";
  return status;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  // The built runner sits beside this program.
  const std::string self = argc > 0 ? argv[0] : "vorn-demo";
  const std::string vorn = std::filesystem::absolute(std::filesystem::path(self).parent_path() / "vorn").string();
  return vorn::Demo(vorn);
}
