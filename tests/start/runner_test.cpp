// The runner in-process, with a stand-in job engine and services plugged into
// its seams, against the relay and console stand-ins: what the engine is
// handed, the durable road of an event, the replay at start, the reload and
// the stop that gives up on a loop.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmd/vorn/start.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/runner/inbox/inbox.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Facts gathered from several threads, waited for by the test.
class Record {
 public:
  // Facts are only ever appended, so a count never falls and a fact that arrived before the test
  // began waiting is still found.
  void Add(std::string fact) {
    std::lock_guard lock(mu_);
    facts_.push_back(std::move(fact));
    cv_.notify_all();
  }
  // Matches a substring of one fact. The predicate is tested before the first sleep, so a fact
  // already recorded returns at once; false means the timeout passed without it.
  bool WaitFor(std::string_view text, milliseconds timeout = e2e::kDrivenWork) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(text) > 0; });
  }
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return CountLocked(text);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return facts_;
  }

 private:
  // The caller must hold mu_. It counts facts, not occurrences: one fact that contains the text
  // twice adds 1.
  int CountLocked(std::string_view text) const {
    int n = 0;
    for (const auto& f : facts_) n += f.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> facts_;
};

using testutil::Eventually;

// Numbers each job's first event above the relay's next_seq and whatever
// the outbox still holds, and stores it through the runner's sink.
class StandInEngine final : public cmd::Engine {
 public:
  StandInEngine(cmd::EngineParts parts, Record& record) : parts_(std::move(parts)), record_(record) {}
  void Start(const protocol::JobStart& start) override {
    // With next_seq 7 and a highest pending number of 9 the event gets 10; with nothing pending
    // above 6 it gets 7. Taking next_seq alone could reuse the number of an event still waiting in
    // the outbox.
    const int64_t seq = std::max(start.next_seq, parts_.outbox->MaxPendingSeq(start.job.id) + 1);
    parts_.sink(protocol::JobEvent{
        .job_id = start.job.id, .seq = seq, .type = std::string("log"), .payload = {R"({"text":"started"})"}});
    record_.Add("start " + start.job.id);
  }
  // Done takes the command out of the pending ones; without it, the inbox reopened at the end of
  // the stored-commands test would still list it.
  void Command(const protocol::JobCommandFrame& frame) override {
    record_.Add("command " + frame.command_id);
    (void)parts_.inbox->Done(frame.job.id, frame.command_id);
  }
  bool Busy() override { return false; }
  bool JobBusy(const std::string&) override { return false; }
  void SetConfig(const localconfig::Config& config) override {
    record_.Add("config " + fmt::format("{}", fmt::join(config.RepoNames(), ",")));
  }
  void ResumeInterrupted(base::Time) override { record_.Add("resume"); }

 private:
  cmd::EngineParts parts_;
  Record& record_;
};

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::SaveCredentials(Home(), console_, relay_));
    options_.engine = [this](cmd::EngineParts parts) -> base::Result<std::unique_ptr<cmd::Engine>> {
      // Reads the machine name before the next line moves parts away. The value is the runner_name
      // that SaveCredentials stored, "E2E".
      record_.Add("engine machine=" + parts.machine);
      return std::make_unique<StandInEngine>(std::move(parts), record_);
    };
    options_.config_every = milliseconds(100);
    // Log lines go into the same record as the engine's facts, so a test can compare the order of
    // the two. A count therefore also sees text that appears only in a log line.
    options_.log_sink = [this](std::string_view line) { record_.Add(std::string(line)); };
    cmd::WorkerEnv workers;
    // Reports each program as absent, so the outcome does not depend on what the test machine has
    // installed.
    workers.installed = [](const std::string&) { return false; };
    options_.workers = workers;
  }

  std::string Home() const { return tmp_.str() + "/home"; }

  void Run() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx] {
      status_ = cmd::RunStart(ctx, {}, options_);
      // Recorded after status_ is set, so waiting for this fact means that RunStart has ended.
      record_.Add("returned");
    });
  }
  // The join comes before status_ is read, because the other thread writes it. It also works when
  // RunStart has already returned by itself: the join then ends at once and the status is the one
  // it left.
  base::Status Stop() {
    cancel_();
    thread_.join();
    return status_;
  }

  // Must stay declared before the two environment members, whose initialisers read its path.
  testutil::TempDir tmp_;
  testutil::ScopedEnv home_{"QUORVANE_HOME", (tmp_.path() / "home").c_str()};
  testutil::ScopedEnv user_home_{"HOME", tmp_.path().c_str()};
  standin::Console console_;
  relaystandin::RelayStandin relay_;
  cmd::StartOptions options_;
  Record record_;
  base::CancelFunc cancel_;
  std::jthread thread_;
  base::Status status_;
};

TEST_F(Runner, AnEventFromTheEngineTravelsTheDurableRoadToTheRelay) {
  Run();
  // The hello marks the start as far enough along: the engine facts below are checked without
  // waiting, so they have to be recorded before it is sent.
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) == 1; }));
  EXPECT_EQ(record_.Count("engine machine=E2E"), 1);
  EXPECT_EQ(record_.Count("resume"), 1);

  protocol::JobStart start;
  start.job.id = "job_road";
  start.next_seq = 7;
  ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, start));
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameJobEvent) == 1; }));
  auto event =
      base::FromJSON<protocol::JobEvent>(relaystandin::OfType(relay_.AllFrames(), protocol::kFrameJobEvent).at(0).data);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->seq, 7);
  // Acknowledged: it left the outbox; the journal keeps it.
  const std::string outbox = Home() + "/outbox";
  // Polled, since the relay counts the event before the runner has handled the acknowledgement.
  // Subfolders may remain; only a regular file counts as an event still held.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator(outbox)) {
      if (e.is_regular_file()) return false;
    }
    return true;
  }));
  const std::string journal = testutil::ReadFile(Home() + "/jobs/job_road/events.jsonl");
  EXPECT_NE(journal.find(R"("seq":7,"type":"log")"), std::string::npos) << journal;
  EXPECT_TRUE(Stop());
}

TEST_F(Runner, StoredCommandsReachTheEngineBeforeTheRelaySession) {
  {
    // The inner scope closes this inbox before the runner opens the same folder.
    auto in = inbox::Inbox::Open(Home() + "/inbox", base::Now());
    ASSERT_TRUE(in);
    protocol::JobCommandFrame f;
    f.job.id = "job_kept";
    f.command.kind = "message";
    f.command_id = "cmd_kept";
    ASSERT_TRUE((*in)->Accept(f, base::Now()));
  }
  Run();
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) == 1; }));
  // One snapshot, so that the positions found by at() belong to the same vector and can be
  // compared.
  const auto facts = record_.All();
  auto at = [&](std::string_view text) {
    return std::find_if(facts.begin(), facts.end(), [&](const auto& f) { return f.find(text) != f.npos; });
  };
  // A fact that is absent gives end(), which would let the last comparison pass if this command
  // were the missing one, so its presence is asserted first.
  ASSERT_NE(at("command cmd_kept"), facts.end());
  EXPECT_LT(at("resume"), at("carrying out commands received before the restart"));
  EXPECT_LT(at("carrying out commands received before the restart"), at("command cmd_kept"));
  EXPECT_TRUE(Stop());
  auto in = inbox::Inbox::Open(Home() + "/inbox", base::Now());
  EXPECT_TRUE((*in)->Pending().empty());
}

TEST_F(Runner, AReloadHandsTheSettingsToTheEngineAndTheServicesInOrder) {
  auto service = [this](std::string name) {
    return [this, name](cmd::Runtime&) -> base::Result<cmd::Service> {
      return cmd::Service{
          .set_config = [this, name](const base::Context&, const localconfig::Config&) { record_.Add("set " + name); }};
    };
  };
  // Assigned in a different order from the one expected below, so the result shows the runner's
  // own order and not that of these lines.
  options_.services.chats = service("chats");
  options_.services.load = service("load");
  options_.services.releases = service("releases");
  options_.services.pull_requests = service("pullrequests");
  Run();
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) == 1; }));
  localconfig::Config config = localconfig::Default();
  // Listed as b, a but expected as "a,b": the names come out sorted.
  config.repos = {{"b", "/x"}, {"a", "/y"}};
  ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
  // The facts are read right after this line, without a further wait, so the engine and the
  // services must have their settings before it is logged.
  ASSERT_TRUE(record_.WaitFor("runner.json reloaded"));
  std::vector<std::string> order;
  for (const auto& f : record_.All()) {
    // Matches the start of the fact, so a log line that merely mentions "config " in its text is
    // not picked up.
    if (f.starts_with("config ") || f.starts_with("set ")) order.push_back(f);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"config a,b", "set load", "set releases", "set pullrequests", "set chats"}));
  EXPECT_EQ(record_.Count("msg=\"runner.json reloaded\" repos=\"[a b]\""), 1);
  EXPECT_TRUE(Stop());
}

TEST_F(Runner, TheStopGivesUpOnALoopThatIgnoresCancellation) {
  base::Event release;
  // Tied to the checks below: the log must say waited=3s, and the whole stop must take less than 5
  // seconds.
  options_.stop_grace = seconds(3);
  // The loop is still waiting when RunStart returns, so it holds its own copy of the event instead
  // of a reference to a local.
  options_.services.releases = [release](cmd::Runtime&) -> base::Result<cmd::Service> {
    return cmd::Service{.loop = [release](const base::Context&) {
      release.Wait();
      return base::Ok();
    }};
  };
  Run();
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) == 1; }));
  // An agent of a turn the stuck loop left running, recorded as a turn
  // records its agent (after the start has stopped the last run's agents).
  base::ProcessSpec spec;
  // Sleeps longer than the 540 seconds the test waits for agent_ended, so an end seen in that time
  // cannot be the sleep running out.
  spec.argv = {"sleep", "600"};
  auto agent = base::Process::Start(spec);
  ASSERT_TRUE(agent) << agent.error().Message();
  base::Event agent_ended;
  // Waits for the child on a separate thread, as the test body must go on to stop the runner
  // meanwhile. Declared after agent and agent_ended, it is joined before they are destroyed.
  std::jthread reaper([&] {
    (void)(*agent)->Wait(base::Background());
    agent_ended.Close();
  });
  // The file name without its extension is the job the stop reports, job_agent; the content is the
  // process id followed by the program name.
  tmp_.Write("home/agent-processes/job_agent.pid", fmt::format("{} sleep\n", (*agent)->Pid()), 0600);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(5));
  EXPECT_EQ(record_.Count("msg=\"exiting without waiting longer for background loops\" loops=[releases] "
                          "waited=3s"),
            1)
      << fmt::format("{}", fmt::join(record_.All(), "\n"));
  // The agent's group was stopped by the stop itself, before it returned.
  EXPECT_EQ(record_.Count("msg=\"stopped agents still running at the stop\" jobs=[job_agent]"), 1)
      << fmt::format("{}", fmt::join(record_.All(), "\n"));
  EXPECT_TRUE(agent_ended.WaitFor(e2e::kDrivenWork));
  EXPECT_FALSE(std::filesystem::exists(Home() + "/agent-processes/job_agent.pid"));
  // A wait of zero only asks whether the agent has ended. If a check above failed and it still
  // runs, killing it keeps the reaper's join from lasting as long as the sleep.
  if (!agent_ended.WaitFor(std::chrono::nanoseconds(0))) (void)(*agent)->Kill();
  // Lets the stuck loop finish, only after the checks that depend on it being stuck.
  release.Close();
}

TEST_F(Runner, AFailingServiceEndsTheStartWithItsError) {
  options_.services.worktrees = [](cmd::Runtime&) -> base::Result<cmd::Service> {
    return base::Failf("worktree root unusable");
  };
  Run();
  // Waits for the run to end before Stop cancels anything, so the error comes from the service and
  // not from the cancellation.
  ASSERT_TRUE(record_.WaitFor("returned"));
  base::Status st = Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "worktree root unusable");
  // The failure comes before the relay is dialled: not even a short-lived connection was made.
  EXPECT_EQ(relay_.Connections(), 0u);
}

}  // namespace
}  // namespace vorn
