// The per-turn flow through the engine: the check loop and its fix turns,
// the project's preflight and after_turn steps, publishing a turn and what
// it reports, the move to a new branch after a merge, and publishing when
// the agent says it is done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "internal/runner/delivery/phases.h"
#include "internal/runner/delivery/publish_turn.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/events.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/script_worker_test.h"
#include "internal/testutil/testutil.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Records every request and answers with what the test chose.
class FakePublisher final : public publish::Publisher {
 public:
  std::function<base::Result<publish::Result>(const publish::Request&)> answer;

  base::Result<publish::Result> Publish(const base::Context&, const publish::Request& req) const override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (answer) return answer(req);
    return publish::Result{};
  }
  std::vector<publish::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<publish::Request> requests_;
};

class FakeBrancher final : public publish::Brancher {
 public:
  std::string NameBranch(const base::Context&, const publish::Request& req, const std::string&) const override {
    return req.branch;
  }
  base::Result<std::string> StartNextBranch(const base::Context&, const publish::Request& req) const override {
    started_.fetch_add(1);
    return req.branch + "-2";
  }
  int Started() const { return started_.load(); }

 private:
  mutable std::atomic<int> started_{0};
};

// The events a turn's flow is judged by, in order: log lines, tool steps,
// what publishing reported, and the final status.
std::vector<std::string> Trace(const std::vector<protocol::JobEvent>& events) {
  std::vector<std::string> out;
  for (const protocol::JobEvent& e : events) {
    if (e.type == protocol::EventType::kLog) {
      out.push_back("log:" + base::FromJSON<protocol::TextPayload>(e.payload.bytes)->text);
    } else if (e.type == protocol::EventType::kTool) {
      auto tool = base::FromJSON<protocol::ToolPayload>(e.payload.bytes);
      out.push_back("tool:" + tool->name + ":" + tool->detail);
    } else if (e.type == protocol::kEventDiff) {
      out.push_back("diff:" + base::FromJSON<protocol::DiffPayload>(e.payload.bytes)->branch);
    } else if (e.type == protocol::kEventPR) {
      out.push_back("pr:" + base::FromJSON<protocol::PRPayload>(e.payload.bytes)->url);
    } else if (e.type == protocol::kEventDelivery) {
      auto d = base::FromJSON<protocol::DeliveryPayload>(e.payload.bytes);
      out.push_back("delivery:" + d->action + ":" + d->stage + ":" + d->text);
    } else if (e.type == protocol::EventType::kStatus) {
      auto s = base::FromJSON<protocol::StatusPayload>(e.payload.bytes);
      if (s->status == protocol::JobStatus::kRunning) continue;
      out.push_back("status:" + std::string(s->status.text()) + (s->reason.empty() ? "" : ":" + s->reason));
    }
  }
  return out;
}

// The trace without the engine's own opening log line.
std::vector<std::string> FlowTrace(const std::vector<protocol::JobEvent>& events) {
  std::vector<std::string> out = Trace(events);
  std::erase_if(out, [](const std::string& line) { return line.starts_with("log:worktree "); });
  return out;
}

protocol::PipelineStep Step(std::string id, std::string phase, std::string run) {
  return protocol::PipelineStep{.id = std::move(id), .phase = std::move(phase), .run = std::move(run)};
}

// A project pipeline of these steps and conventions, under a policy that
// allows commands and prompts.
std::function<void(localconfig::Config&)> WithPipeline(std::vector<protocol::PipelineStep> steps,
                                                       protocol::PipelineConventions conventions = {},
                                                       std::vector<std::string> gates = {}) {
  return [=](localconfig::Config& cfg) {
    protocol::PluginManifest plugin{.name = "flow", .version = "1.0.0", .description = "test"};
    plugin.extensions.vorn.pipeline = protocol::PipelineSpec{.conventions = conventions, .steps = steps};
    cfg.repo_settings["app"].pipeline = plugin;
    cfg.repo_settings["app"].gates = gates;
    cfg.plugin_policy = protocol::PluginPolicy{
        .deny_commands = std::vector<std::string>{}, .allow_commands = true, .allow_prompts = true};
  };
}

bool Ended(const std::vector<protocol::JobEvent>& events) {
  for (const protocol::JobEvent& e : events) {
    if (e.type != protocol::EventType::kStatus) continue;
    if (base::FromJSON<protocol::StatusPayload>(e.payload.bytes)->status != protocol::JobStatus::kRunning) return true;
  }
  return false;
}

struct FlowFixture : ::testing::Test {
  Harness h;
  std::shared_ptr<ScriptWorker> agent = std::make_shared<ScriptWorker>();
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();

  void Build() {
    h.workers = {agent};
    h.publisher = publisher;
    if (!h.checks) h.checks = std::make_shared<checks::Shell>();
    h.Build();
  }
  std::string Worktree(const std::string& job_id) const { return h.spaces_dir() + "/" + job_id; }
  // Runs the job's first turn to its final status.
  std::vector<std::string> RunTurn(const std::string& job_id = "job_a") {
    h.StartJob(h.Job(job_id, "script"));
    EXPECT_TRUE(h.WaitFor(job_id, Ended));
    return FlowTrace(h.Events(job_id));
  }
};

TEST_F(FlowFixture, AGateThatPassesAfterOneFixTurnIsCheckedTwiceThenPublished) {
  h.configure = [](localconfig::Config& cfg) { cfg.repo_settings["app"].gates = {"test -f fixed"}; };
  agent->on_turn = [](const base::Context&, const workers::Turn& turn, workers::Emitter& emitter, int n) {
    if (n == 2) std::ofstream(turn.repo_path + "/fixed") << "ok";
    emitter.Assistant(n == 1 ? "done" : "fixed");
    return base::Result<workers::Outcome>(workers::Outcome{});
  };
  publisher->answer = [](const publish::Request&) {
    return publish::Result{.diff = {1, 2, 0}, .url = "https://github.com/o/r/pull/7", .opened = true, .draft = true};
  };
  Build();
  EXPECT_THAT(RunTurn(), ElementsAre("tool:check:test -f fixed",
                                     "log:check failed: `test -f fixed` — asking the agent to fix it (attempt 1 of 2)",
                                     "tool:check:test -f fixed", "log:all 1 checks passed", "log:delivering the work",
                                     "diff:agent/job_a", "pr:https://github.com/o/r/pull/7", "status:done"));
  const std::vector<workers::Turn> turns = agent->Turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_TRUE(turns[1].resume);
  EXPECT_EQ(turns[1].prompt, checks::FixPrompt({{.command = "test -f fixed", .passed = false}}));
  ASSERT_EQ(publisher->Requests().size(), 1u);
  EXPECT_EQ(publisher->Requests()[0].commit_title, "fixed");
}

TEST_F(FlowFixture, AGateThatKeepsFailingGivesTwoFixTurnsAndFailsTheTurnButPublishes) {
  h.configure = [](localconfig::Config& cfg) { cfg.repo_settings["app"].gates = {"echo broken; false"}; };
  Build();
  const std::vector<std::string> trace = RunTurn();
  EXPECT_THAT(trace, ElementsAre("tool:check:echo broken; false",
                                 "log:check failed: `echo broken; false` — asking the agent to fix it (attempt 1 of 2)",
                                 "tool:check:echo broken; false",
                                 "log:check failed: `echo broken; false` — asking the agent to fix it (attempt 2 of 2)",
                                 "tool:check:echo broken; false", "log:delivering the work",
                                 "status:failed:checks still failing after 2 fix attempts: `echo broken; false`"));
  EXPECT_EQ(agent->Turns().size(), 3u);
  EXPECT_THAT(agent->Turns()[2].prompt, ::testing::HasSubstr("$ echo broken; false\nbroken\n"));
  // The work is published although the turn failed, and pushed as usual.
  ASSERT_EQ(publisher->Requests().size(), 1u);
  EXPECT_TRUE(publisher->Requests()[0].push);
}

TEST_F(FlowFixture, AQuestionSkipsTheChecksButNotPublishing) {
  h.configure = [](localconfig::Config& cfg) { cfg.repo_settings["app"].gates = {"false"}; };
  agent->on_turn = [](const base::Context&, const workers::Turn&, workers::Emitter&, int) {
    return base::Result<workers::Outcome>(workers::Outcome{.awaiting_input = true, .question = "which one?"});
  };
  Build();
  EXPECT_THAT(RunTurn(), ElementsAre("log:delivering the work", "status:awaiting_input:which one?"));
  EXPECT_EQ(publisher->Requests().size(), 1u);
}

TEST_F(FlowFixture, AFailingPreflightStepStopsTheTurnBeforeTheAgent) {
  h.configure = WithPipeline({Step("prep", "preflight", "echo no network; exit 3")});
  Build();
  EXPECT_THAT(RunTurn(), ElementsAre("tool:pipeline:prep: echo no network; exit 3",
                                     "status:failed:the turn did not start: step prep failed: `echo no network; exit "
                                     "3`\n\nno network"));
  EXPECT_THAT(agent->Turns(), IsEmpty());
  EXPECT_THAT(publisher->Requests(), IsEmpty());
}

TEST_F(FlowFixture, AfterTurnStepsJoinTheChecksOrRunAfterThem) {
  h.configure = WithPipeline(
      {Step("lint", "after_turn", "true"),
       protocol::PipelineStep{.id = "fmt", .phase = "after_turn", .run = "touch formatted", .fixes = true},
       protocol::PipelineStep{.id = "size", .phase = "after_turn", .run = "echo too big; false", .fail = "warn"}},
      {}, {"test -f formatted"});
  Build();
  EXPECT_THAT(RunTurn(),
              ElementsAre("tool:pipeline:fmt: touch formatted", "tool:check:test -f formatted", "tool:check:true",
                          "log:all 2 checks passed", "tool:pipeline:size: echo too big; false",
                          "log:warning: step size failed: `echo too big; false`\n\ntoo big", "log:delivering the work",
                          "status:done"));
}

TEST_F(FlowFixture, AFixerFailingAfterAFixTurnEndsTheLoopButTheSetAsideStepsStillRun) {
  h.configure = WithPipeline(
      {protocol::PipelineStep{.id = "fmt", .phase = "after_turn", .run = "test ! -f second", .fixes = true},
       protocol::PipelineStep{.id = "note", .phase = "after_turn", .run = "true", .fail = "warn"}},
      {}, {"test -f second"});
  agent->on_turn = [](const base::Context&, const workers::Turn& turn, workers::Emitter&, int n) {
    if (n == 2) std::ofstream(turn.repo_path + "/second") << "";
    return base::Result<workers::Outcome>(workers::Outcome{});
  };
  Build();
  const std::vector<std::string> trace = RunTurn();
  EXPECT_THAT(trace, Contains("tool:pipeline:note: true"));
  EXPECT_EQ(trace.back(), "status:failed:step fmt failed: `test ! -f second`");
  EXPECT_EQ(agent->Turns().size(), 2u);
}

TEST_F(FlowFixture, PublishingReportsItsFailureWithADeliveryEventOnlyAfterASuccessfulTurn) {
  publisher->answer = [](const publish::Request&) -> base::Result<publish::Result> { return base::Failf("no remote"); };
  agent->on_turn = [](const base::Context&, const workers::Turn&, workers::Emitter& emitter, int n) {
    if (n == 1) return base::Result<workers::Outcome>(workers::Outcome{});
    emitter.Tool("Edit", "a.txt");
    return base::Result<workers::Outcome>(base::Failf("agent crashed"));
  };
  Build();
  EXPECT_THAT(RunTurn("job_a"),
              ElementsAre("log:delivering the work", "log:could not push this turn: publish: no remote",
                          "delivery:publish:failed:publish: no remote", "status:done"));
  const std::vector<std::string> second = RunTurn("job_b");
  EXPECT_THAT(second, Contains("log:could not push this turn: publish: no remote"));
  EXPECT_THAT(second, Not(Contains(::testing::StartsWith("delivery:"))));
}

// An agent that failed before showing any work (a program not signed in)
// could not start: its turn delivers nothing, and says so. Once it shows
// work, a failed turn is delivered as before.
TEST_F(FlowFixture, ATurnWhoseAgentCouldNotStartDeliversNothing) {
  agent->on_turn = [](const base::Context&, const workers::Turn&, workers::Emitter& emitter, int n) {
    if (n == 2) emitter.Assistant("Half done.");
    return base::Result<workers::Outcome>(base::Failf("not signed in"));
  };
  Build();
  EXPECT_THAT(RunTurn("job_a"), ElementsAre("log:the agent could not start, so this turn delivered nothing",
                                            "status:failed:not signed in"));
  EXPECT_THAT(publisher->Requests(), IsEmpty());
  EXPECT_THAT(RunTurn("job_b"), ElementsAre("log:delivering the work", "status:failed:not signed in"));
  EXPECT_EQ(publisher->Requests().size(), 1u);
}

TEST_F(FlowFixture, APublishWithoutChangedFilesReportsNothing) {
  publisher->answer = [](const publish::Request&) {
    return publish::Result{.url = "https://github.com/o/r/pull/1", .opened = true, .note = "nothing to say"};
  };
  Build();
  EXPECT_THAT(RunTurn(), ElementsAre("log:delivering the work", "status:done"));
}

TEST_F(FlowFixture, AMergeInTheJournalMovesTheJobToItsNextBranchAndDropsThePRNote) {
  auto brancher = std::make_shared<FakeBrancher>();
  h.brancher = brancher;
  Build();
  RunTurn();
  EXPECT_EQ(brancher->Started(), 0);
  ASSERT_TRUE(base::MkdirAll(Worktree("job_a") + "/.vorn"));
  std::ofstream(Worktree("job_a") + "/.vorn/PR.md") << "Old title\n\nold body";
  protocol::MergedPayload merged{.method = "pr", .base = "main", .branch = "agent/job_a"};
  h.engine().Emit("job_a", [&](int64_t seq) { return RecordEvent("job_a", seq, protocol::kEventMerged, merged); });
  const size_t before = h.Events("job_a").size();
  h.Send(h.Job("job_a", "script"), Harness::Message("more", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_a", [before](const std::vector<protocol::JobEvent>& events) {
    return Ended({events.begin() + static_cast<ptrdiff_t>(before), events.end()});
  }));
  const std::vector<protocol::JobEvent> all = h.Events("job_a");
  const std::vector<std::string> trace = FlowTrace({all.begin() + static_cast<ptrdiff_t>(before), all.end()});
  EXPECT_THAT(trace, Contains("log:the last pull request was merged, so this work continues on a new branch "
                              "agent/job_a-2 and gets its own draft pull request"));
  EXPECT_EQ(brancher->Started(), 1);
  EXPECT_FALSE(std::filesystem::exists(Worktree("job_a") + "/.vorn/PR.md"));
}

TEST_F(FlowFixture, AnOpenedPullRequestRunsTheAfterOpenCommandsThenAsksForOneNumberedFollowUpTurn) {
  h.configure =
      WithPipeline({protocol::PipelineStep{.id = "notes", .phase = "after_open", .prompt = "Describe {pr_url}"},
                    Step("label", "after_open", "echo {pr_url} > labelled"),
                    protocol::PipelineStep{.id = "review", .phase = "after_open", .builtin = "self_review"}});
  auto created = std::make_shared<std::atomic<bool>>(true);  // only the first publish opens the request
  publisher->answer = [created](const publish::Request&) {
    return publish::Result{
        .diff = {1, 1, 0}, .url = "https://github.com/o/r/pull/9", .opened = true, .created = created->exchange(false)};
  };
  Build();
  const std::vector<std::string> trace = RunTurn();
  EXPECT_THAT(trace, Contains("tool:pipeline:label: echo 'https://github.com/o/r/pull/9' > labelled"));
  EXPECT_THAT(trace, Contains("log:the project's pipeline asks the agent: notes, review"));
  ASSERT_TRUE(agent->WaitTurns(2));
  const std::string prompt = agent->Turns()[1].prompt;
  EXPECT_TRUE(
      prompt.starts_with("The project's pipeline asks for these, in order:\n\n1. Describe "
                         "https://github.com/o/r/pull/9\n\n2. Before this pull request goes to review"))
      << prompt;
  EXPECT_TRUE(std::filesystem::exists(Worktree("job_a") + "/labelled"));
  ASSERT_TRUE(h.WaitFor(
      "job_a", [](const std::vector<protocol::JobEvent>& events) { return Count(events, "status:done") == 2; }));
  EXPECT_EQ(agent->Turns().size(), 2u);
}

TEST_F(FlowFixture, APipelineThePolicyRefusesIsSaidOnceAndTheTurnGoesOnWithoutIt) {
  h.configure = [](localconfig::Config& cfg) {
    WithPipeline({Step("prep", "preflight", "exit 1")})(cfg);
    cfg.plugin_policy->allow_commands = false;
  };
  Build();
  const std::vector<std::string> trace = RunTurn();
  ASSERT_FALSE(trace.empty());
  EXPECT_TRUE(trace[0].starts_with("log:the project's pipeline does not run, because your plugin policy refuses it: "))
      << trace[0];
  EXPECT_EQ(trace.back(), "status:done");
  EXPECT_EQ(agent->Turns().size(), 1u);
}

TEST_F(FlowFixture, AfterAMergeTheCleanUpWaitsOnlyForAPromptStep) {
  h.configure = WithPipeline({Step("tag", "after_merge", "echo {base} {pr_url} > merged; exit 1")});
  Build();
  ASSERT_TRUE(base::MkdirAll(Worktree("job_a")));
  const protocol::Job job = h.Job("job_a", "script");
  const publish::Request req{.job_id = "job_a", .repo_path = h.repo_dir(), .branch = "agent/job_a"};
  {
    TurnEmitter emitter(h.engine(), "job_a", nullptr, Worktree("job_a"));
    EXPECT_TRUE(
        AfterMerge(h.engine(), base::Background(), Worktree("job_a"), "trunk", "https://x/pull/1", job, req, emitter));
  }
  EXPECT_EQ(testutil::ReadFile(Worktree("job_a") + "/merged"), "trunk https://x/pull/1\n");
  EXPECT_THAT(
      FlowTrace(h.Events("job_a")),
      Contains(::testing::StartsWith("log:the project's pipeline step after the merge failed: step tag failed")));

  h.configure = WithPipeline({protocol::PipelineStep{.id = "ask", .phase = "after_merge", .prompt = "Tidy up"}});
  Build();
  TurnEmitter again(h.engine(), "job_a", nullptr, Worktree("job_a"));
  EXPECT_FALSE(AfterMerge(h.engine(), base::Background(), Worktree("job_a"), "main", "", job, req, again));
}

TEST_F(FlowFixture, ASendNowDuringTheChecksStopsBeforeTheNextCheckStarts) {
  h.configure = [](localconfig::Config& cfg) {
    cfg.repo_settings["app"].gates = {"touch started; while [ ! -f go ]; do sleep 0.01; done", "touch second"};
  };
  Build();
  const protocol::Job job = h.Job("job_a", "script");
  h.StartJob(job);
  const std::string started = Worktree("job_a") + "/started";
  ASSERT_TRUE(h.WaitFor("job_a", [&](const auto&) { return std::filesystem::exists(started); }));
  h.Send(job, Harness::Message("now", "m1"), "c1");
  ASSERT_TRUE(h.WaitFor("job_a", [](const auto& events) { return Count(events, "user:now queued") == 1; }));
  protocol::JobCommand now;
  now.kind = protocol::CommandKind::kSendNow;
  h.Send(job, now, "c2");
  ASSERT_TRUE(h.WaitFor("job_a", [&](const auto&) {
    const auto pending = h.PendingCommands();
    return std::find(pending.begin(), pending.end(), "c2") == pending.end();
  }));
  std::ofstream(Worktree("job_a") + "/go") << "";
  ASSERT_TRUE(h.WaitStatus("job_a", "done", kInterruptedText));
  ASSERT_TRUE(agent->WaitTurns(2));
  EXPECT_EQ(agent->Turns()[1].prompt, "now");
  // The message's own turn runs the checks again, both of them, so only what
  // came before the interruption tells whether the second check was started.
  std::vector<std::string> trace = FlowTrace(h.Events("job_a"));
  const auto interrupted = std::ranges::find(trace, "status:done:" + std::string(kInterruptedText));
  ASSERT_NE(interrupted, trace.end());
  trace.erase(interrupted, trace.end());
  EXPECT_THAT(trace, Contains("tool:check:touch started; while [ ! -f go ]; do sleep 0.01; done"));
  EXPECT_THAT(trace, Not(Contains("tool:check:touch second")));
}

// A merge the host reports (the journal has none) also moves the job on, but
// the agent's pull-request note stays.
class MergedPRs final : public publish::PRChecker {
 public:
  base::Result<publish::PRStatus> PRStatus(const base::Context&, const publish::Request&) const override {
    return publish::PRStatus{.state = "MERGED"};
  }
};

TEST_F(FlowFixture, AMergeOnlyTheHostReportsKeepsThePRNote) {
  auto brancher = std::make_shared<FakeBrancher>();
  h.brancher = brancher;
  h.prs = std::make_shared<MergedPRs>();
  Build();
  ASSERT_TRUE(base::MkdirAll(Worktree("job_a") + "/.vorn"));
  std::ofstream(Worktree("job_a") + "/.vorn/PR.md") << "Kept title\n";
  EXPECT_THAT(RunTurn(), Contains("log:the last pull request was merged, so this work continues on a new branch "
                                  "agent/job_a-2 and gets its own draft pull request"));
  EXPECT_EQ(brancher->Started(), 1);
  EXPECT_TRUE(std::filesystem::exists(Worktree("job_a") + "/.vorn/PR.md"));
}

struct DoneCase {
  std::string publish_on;
  std::string reply;
  bool push;
};

TEST_F(FlowFixture, OnlyADoneProjectPushesWhenTheReplyAsksForThePullRequest) {
  const std::vector<DoneCase> cases = {
      {"done", "All set.\n\nACTION: open_pr", true},
      {"done", "All set.\n\nACTION: merge", false},
      {"done", "All set.", false},
      {"request", "All set.\n\nACTION: open_pr", false},
  };
  h.configure = [](localconfig::Config& cfg) {
    for (const char* project : {"done", "request"}) {
      cfg.repos[project] = cfg.repos["app"];
      protocol::PluginManifest plugin{.name = "p", .version = "1.0.0"};
      plugin.extensions.vorn.pipeline = protocol::PipelineSpec{.conventions = {.publish_on = project}};
      cfg.repo_settings[project].pipeline = plugin;
    }
  };
  std::string reply;
  agent->on_turn = [&reply](const base::Context&, const workers::Turn&, workers::Emitter& emitter, int) {
    emitter.Assistant(reply);
    return base::Result<workers::Outcome>(workers::Outcome{});
  };
  Build();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].publish_on + ": " + cases[i].reply);
    reply = cases[i].reply;
    protocol::Job job = h.Job("job_" + std::to_string(i), "script");
    job.repo = cases[i].publish_on;
    h.StartJob(job);
    ASSERT_TRUE(h.WaitStatus(job.id, "done"));
    const std::vector<publish::Request> requests = publisher->Requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests.back().push, cases[i].push);
    EXPECT_TRUE(requests.back().squash_turns);
  }
}

}  // namespace
}  // namespace vorn::delivery
