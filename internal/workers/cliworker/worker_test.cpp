#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "internal/projectsecrets/secrets.h"
#include "internal/testutil/testutil.h"
#include "internal/workers/cliworker/probes.h"
#include "internal/workers/cliworker/test_fakes.h"
#include "internal/workers/cliworker/worker.h"
#include "internal/workers/prompts.h"

namespace vorn::cliworker {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeAdapter;
using testing::GroupGone;
using testing::RecordingEmitter;
using workers::FailureKind;
using Steps = std::vector<std::string>;

constexpr auto kNoWatch = std::chrono::nanoseconds(-1);
constexpr auto kLongWait = testutil::kDrivenWait;

// A store that cannot forget.
class RememberingStore : public SessionStore {
 public:
  explicit RememberingStore(std::string dir) : files_(std::move(dir)) {}
  std::optional<std::string> Get(const std::string& w, const std::string& j) override { return files_.Get(w, j); }
  base::Status Put(const std::string& w, const std::string& j, const std::string& id) override {
    return files_.Put(w, j, id);
  }

 private:
  FileSessions files_;
};

// A job's worktree, session store and process records in a temporary home.
class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest()
      : worktree((tmp.path() / "worktrees/job_1").string()),
        records((tmp.path() / "agent-processes").string()),
        sessions(std::make_shared<FileSessions>((tmp.path() / "sessions").string())) {
    std::filesystem::create_directories(worktree);
  }

  std::shared_ptr<Worker> Make(std::shared_ptr<Adapter> adapter, base::Duration stall = kNoWatch,
                               std::shared_ptr<SessionStore> store = nullptr,
                               base::Duration stall_tool = base::Duration::zero()) {
    return std::make_shared<Worker>(Options{.adapter = std::move(adapter),
                                            .sessions = store ? store : sessions,
                                            .stall = stall,
                                            .stall_tool = stall_tool,
                                            .processes = ProcessRecords(records)});
  }
  std::shared_ptr<FakeAdapter> Fake(Steps steps) {
    return std::make_shared<FakeAdapter>([steps](const workers::Turn&, const Session&) { return steps; });
  }
  workers::Turn TurnOf(std::string prompt) {
    return {.job_id = "job_1", .repo = "p", .repo_path = worktree, .prompt = std::move(prompt)};
  }
  std::string RecordFile() const { return records + "/job_1.pid"; }

  testutil::TempDir tmp;
  std::string worktree;
  std::string records;
  std::shared_ptr<FileSessions> sessions;
  RecordingEmitter emitter;
};

TEST_F(WorkerTest, OutputBecomesEmitterCallsAndTheOutcome) {
  auto adapter = Fake({"say", "session s-1",
                       "say", "log Reading " + worktree + "/src/a.go with s3cret",
                       "say", "log Reading " + worktree + "/src/a.go with s3cret",
                       "say", "delta All set <next-pro",
                       "say", "assistant All set <next-prompt>\u201CShip it\u201D</next-prompt>",
                       "say", "tool Bash go test ./...",
                       "say", "bgtool Bash npm run dev",
                       "say", "plan Write tests",
                       "say", "suggest Ship it",
                       "say", "context 1200 200000",
                       "say", "not for the adapter",
                       "say", "result QUESTION: Which base branch?"});
  auto worker = Make(adapter);
  auto ctx = projectsecrets::WithValues(base::Background(), {{"TOKEN", "s3cret"}});
  auto outcome = worker->RunTurn(ctx, TurnOf("Fix it"), emitter);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().Message();
  EXPECT_EQ(*outcome, (workers::Outcome{.awaiting_input = true,
                                        .question = "Which base branch?",
                                        .context = workers::ContextUsage{1200, 200000}}));
  EXPECT_THAT(emitter.events(), ElementsAre("log:Reading src/a.go with [REDACTED]", "draft:All set",
                                            "assistant:All set", "suggest:Ship it", "tool:Bash|go test ./...",
                                            "bgtool:Bash|npm run dev", "plan:Write tests"));
  EXPECT_EQ(sessions->Get("fake", "job_1"), "s-1");
  EXPECT_THAT(adapter->sessions(), ElementsAre(Session{"", false}));
  EXPECT_EQ(adapter->turns().at(0).prompt, "Fix it");

  // The next turn resumes the stored conversation.
  ASSERT_TRUE(worker->RunTurn(base::Background(), TurnOf("more"), emitter).has_value());
  EXPECT_EQ(adapter->sessions().at(1), (Session{"s-1", true}));
  EXPECT_TRUE(adapter->turns().at(1).resume);
}

TEST_F(WorkerTest, SignInTrailerAndTheLastReplyAsFallback) {
  auto outcome = Make(Fake({"say", "assistant Need it.\nignored", "say", "assistant SIGN-IN: `gcloud`.",
                            "say", "result   "}))
                     ->RunTurn(base::Background(), TurnOf("Deploy"), emitter);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, (workers::Outcome{.awaiting_input = true,
                                        .question = "Sign in to gcloud so the agent can continue.",
                                        .sign_in = "gcloud"}));
}

TEST_F(WorkerTest, AResultStandsWhateverTheExitStatus) {
  auto outcome = Make(Fake({"say", "result Done.", "err", "crashed on exit", "exit", "1"}))
                     ->RunTurn(base::Background(), TurnOf("x"), emitter);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, workers::Outcome{});
}

// Steps that print head, then frames numbered from 0 (each frame's lines
// after its number), then tail, on standard error, and exit 1.
Steps Backtrace(const Steps& head, const std::string& frame, int frames, const std::string& tail = "") {
  Steps steps;
  for (const auto& line : head) steps.insert(steps.end(), {"err", line});
  for (int i = 0; i < frames; ++i) {
    std::string text = std::to_string(i) + ": " + frame;
    for (size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
      steps.insert(steps.end(), {"err", "  " + text.substr(0, nl)});
    }
    steps.insert(steps.end(), {"err", "  " + text});
  }
  if (!tail.empty()) steps.insert(steps.end(), {"err", tail});
  steps.insert(steps.end(), {"exit", "1"});
  return steps;
}

TEST_F(WorkerTest, WithoutAResultTheBestLineIsTheFailure) {
  struct Case {
    Steps steps;
    std::string message;
    FailureKind kind;
  };
  const Case cases[] = {
      {{"say", "log Working", "err", "API Error: 429 too many", "err", " ", "exit", "1"},
       "cli failed: API Error: 429 too many", FailureKind::kRateLimited},
      {{"say", "log Not logged in"}, "cli failed: Not logged in", FailureKind::kAuth},
      {{"exit", "2"}, "cli failed: exit status 2", FailureKind::kNone},
      {{}, "cli failed: the CLI exited without finishing the turn", FailureKind::kNone},
      // With RUST_BACKTRACE=1 the error is followed by a backtrace (codex
      // 0.177.3 not signed in; a panic as the standard library prints it).
      {Backtrace({"Error: Not logged in. Run `codex login` or set CODEX_API_KEY.", " ", "Stack backtrace:"},
                 "<unknown>", 30),
       "cli failed: Error: Not logged in. Run `codex login` or set CODEX_API_KEY.", FailureKind::kAuth},
      {Backtrace({"thread 'main' panicked at src/main.rs:2:5:", "boom", "stack backtrace:"},
                 "rust_begin_unwind\n             at /rustc/x/library/std/src/panicking.rs:652:5", 3,
                 "note: Some details are omitted, run with `RUST_BACKTRACE=full` for a verbose backtrace."),
       "cli failed: boom", FailureKind::kNone},
  };
  for (const Case& c : cases) {
    auto r = Make(Fake(c.steps))->RunTurn(base::Background(), TurnOf("x"), emitter);
    ASSERT_FALSE(r.has_value());
    const workers::TurnError* te = base::As<workers::TurnError>(r.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->message, c.message);
    EXPECT_EQ(te->kind, c.kind) << c.message;
  }
}

TEST_F(WorkerTest, TheAdaptersKindWinsUnlessTheTextIsRetriedAlone) {
  auto kind = [&](Steps steps) {
    auto r = Make(Fake(std::move(steps)))->RunTurn(base::Background(), TurnOf("x"), emitter);
    EXPECT_FALSE(r.has_value());
    return r ? FailureKind::kNone : workers::FailureOf(r.error());
  };
  EXPECT_EQ(kind({"say", "failkind auth", "say", "fail Rate limit reached", "say", "result ok"}), FailureKind::kAuth);
  EXPECT_EQ(kind({"say", "failkind auth", "say", "fail Please retry in a moment"}), FailureKind::kTransient);
  EXPECT_EQ(kind({"say", "fail Rate limit reached"}), FailureKind::kRateLimited);
  // A failure kind alone is no failure: without a result the turn fails on
  // its best line, and the adapter's kind is kept.
  EXPECT_EQ(kind({"say", "failkind overloaded"}), FailureKind::kOverloaded);
}

TEST_F(WorkerTest, ASilentAgentIsStalled) {
  auto r = Make(Fake({"say", "log thinking", "sleep", "1000"}), std::chrono::milliseconds(300))
               ->RunTurn(base::Background(), TurnOf("x"), emitter);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(workers::FailureOf(r.error()), FailureKind::kStalled);
  EXPECT_EQ(r.error().Message(), workers::FailureHint(FailureKind::kStalled));
  EXPECT_FALSE(std::filesystem::exists(RecordFile()));
}

// The silence limit is 300 ms while no tool runs and 30 s while one does; the
// agent falls silent for a second at the pause.
TEST_F(WorkerTest, AToolRunsUntilItsResult) {
  struct Case {
    std::string name;
    Steps lines;
    bool stalled;
  };
  const Case cases[] = {
      {"output other than the tool's result keeps it running",
       {"toolid t1 Bash make", "context 1200 0", "log building", "pause", "tooldone t1", "result ok"}, false},
      {"the result of another tool keeps it running",
       {"toolid t1 Bash make", "toolid t2 Read a.go", "tooldone t2", "pause", "tooldone t1", "result ok"}, false},
      {"a tool of no id runs until a result of no id",
       {"tool Bash make", "tooldone t9", "pause", "tooldone", "result ok"}, false},
      {"a finished tool runs no more", {"toolid t1 Bash make", "tooldone t1", "pause", "result ok"}, true},
      {"a background tool does not count", {"bgtool Bash npm run dev", "pause", "result ok"}, true},
  };
  for (const Case& c : cases) {
    Steps steps;
    for (const std::string& line : c.lines) {
      if (line == "pause") {
        // A pause long against the 300 ms limit: on a slow machine the
        // tool's result may be read late, and a stalled run ends at the
        // limit anyway, so only the runs that must go on wait it out.
        steps.insert(steps.end(), {"sleep", c.stalled ? "10" : "1"});
      } else {
        steps.insert(steps.end(), {"say", line});
      }
    }
    RecordingEmitter quiet;
    auto r = Make(Fake(steps), std::chrono::milliseconds(300), nullptr, std::chrono::seconds(30))
                 ->RunTurn(base::Background(), TurnOf("x"), quiet);
    EXPECT_EQ(!r.has_value() && workers::FailureOf(r.error()) == FailureKind::kStalled, c.stalled) << c.name;
  }
}

TEST_F(WorkerTest, EveryLineWithinTheLimitIsReadAndOneOverItIsShownAsAnError) {
  // A line dense with tiny JSON values is read like any other ...
  std::string dense = "[";
  while (dense.size() < 4 * 1024 * 1024) dense += "[],";
  dense += "[]]";
  const std::string dense_file = tmp.Write("dense.json", dense + "\n").string();
  // ... a line over the limit is not, and the owner is told ...
  const std::string over_file = tmp.Write("over.txt", std::string(kMaxAgentLine + 1, 'x') + "\n").string();
  // ... and one line's outputs reach the emitter 64 at most.
  auto adapter = Fake({"print", dense_file, "print", over_file, "say", "many 1000", "say", "result ok"});
  auto r = Make(adapter)->RunTurn(base::Background(), TurnOf("x"), emitter);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const std::vector<std::string> lines = adapter->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), dense.size());
  EXPECT_THAT(std::vector(lines.begin() + 1, lines.end()), ElementsAre("many 1000", "result ok"));
  const auto events = emitter.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "tool:Read|"), 64);
  EXPECT_THAT(events, Contains("error:skipped a fake output line over 8 MB"));
  EXPECT_THAT(events, Contains("log:skipped 936 more outputs of one fake output line"));
}

TEST_F(WorkerTest, AnAgentSilentAfterItsResultSucceeds) {
  auto r = Make(Fake({"say", "result Done.", "sleep", "1000"}), std::chrono::milliseconds(300))
               ->RunTurn(base::Background(), TurnOf("x"), emitter);
  EXPECT_TRUE(r.has_value());
}

TEST_F(WorkerTest, TheAnswerIsToldOnceAtItsResultLineWhileTheProgramStillRuns) {
  struct Listening : RecordingEmitter, workers::AnswerListener {
    void Answered() override { Add("answered"); }
  };
  const std::string release = tmp.str() + "/release";
  Listening listening;
  base::Event told = listening.When("answered");
  base::Result<workers::Outcome> r;
  auto worker = Make(Fake({"say", "assistant hi", "say", "result Done.", "say", "result again", "wait-for", release}));
  std::jthread turn([&] { r = worker->RunTurn(base::Background(), TurnOf("x"), listening); });
  ASSERT_TRUE(told.WaitFor(kLongWait));
  tmp.Write("release", "");
  turn.join();
  EXPECT_TRUE(r.has_value());
  EXPECT_THAT(listening.events(), ElementsAre("assistant:hi", "answered"));

  // A failure reported before the result is no answer.
  Listening failing;
  auto failed =
      Make(Fake({"say", "fail boom", "say", "result Done."}))->RunTurn(base::Background(), TurnOf("x"), failing);
  EXPECT_FALSE(failed.has_value());
  EXPECT_THAT(failing.events(), Not(Contains("answered")));
}

TEST_F(WorkerTest, TheProcessIsRecordedWhileItRuns) {
  const std::string release = tmp.str() + "/release";
  auto worker = Make(Fake({"wait-for", RecordFile(), "say", "log started", "wait-for", release, "say", "result ok"}));
  base::Event started = emitter.When("log:started");
  base::Result<workers::Outcome> r;
  std::jthread turn([&] { r = worker->RunTurn(base::Background(), TurnOf("x"), emitter); });
  ASSERT_TRUE(started.WaitFor(kLongWait));
  auto rec = ParseProcessRecord(testutil::ReadFile(RecordFile()));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->program, "fake-agent");
  EXPECT_EQ(::getpgid(rec->pid), rec->pid);
  tmp.Write("release", "");
  turn.join();
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(std::filesystem::exists(RecordFile()));
}

TEST_F(WorkerTest, CancellingEndsAGroupThatIgnoresSigterm) {
  auto worker = Make(Fake({"ignore-term", "spawn", "wait-for", RecordFile(), "say", "log started", "sleep", "1000"}));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Event started = emitter.When("log:started");
  base::Result<workers::Outcome> r;
  std::jthread turn([&, ctx = ctx] { r = worker->RunTurn(ctx, TurnOf("x"), emitter); });
  ASSERT_TRUE(started.WaitFor(kLongWait));
  const pid_t pgid = ParseProcessRecord(testutil::ReadFile(RecordFile()))->pid;
  cancel();
  turn.join();  // after the 5 s grace period
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::Canceled()));
  EXPECT_TRUE(GroupGone(pgid));
  EXPECT_FALSE(std::filesystem::exists(RecordFile()));
}

TEST_F(WorkerTest, TheAgentSeesSecretsButNotTheRunnersVariables) {
  testutil::ScopedEnv a("RUNNER_NO_BROWSER", "1"), b("VORN_FAULT", "x"), c("QUORVANE_HOME", "/h"),
      d("RELAY_TOKEN", "t"), e("PLAIN", "kept");
  auto adapter = Fake({"env", "say", "result ok"});
  auto ctx = projectsecrets::WithValues(base::Background(), {{"DB_PASSWORD", "pw"}, {"API_KEY", "k"}});
  workers::Turn turn = TurnOf("x");
  turn.env = {"SIGNIN_VAR=1"};
  ASSERT_TRUE(Make(adapter)->RunTurn(ctx, turn, emitter).has_value());
  const auto lines = adapter->lines();
  EXPECT_THAT(lines, AllOf(Contains("DB_PASSWORD=pw"), Contains("API_KEY=k"), Contains("SIGNIN_VAR=1"),
                           Contains("PLAIN=kept")));
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("RUNNER_NO_BROWSER=") || line.starts_with("VORN_") ||
                 line.starts_with("QUORVANE_") || line.starts_with("RELAY_"))
        << line;
  }
}

TEST_F(WorkerTest, ALostConversationIsAnsweredOnceInAFreshOne) {
  ASSERT_TRUE(sessions->Put("fake", "job_1", "old").has_value());
  auto adapter = std::make_shared<FakeAdapter>([](const workers::Turn&, const Session& s) {
    if (s.existing) return Steps{"say", "failkind session_lost", "say", "fail No conversation found", "exit", "1"};
    return Steps{"say", "session new-1", "say", "result ok", "stdin"};
  });
  workers::Turn turn = TurnOf("Go on");
  turn.recap = [] { return "user: hi\nagent: hello"; };
  auto r = Make(adapter)->RunTurn(base::Background(), turn, emitter);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_THAT(emitter.events(),
              ElementsAre("log:the agent's earlier conversation could not be resumed; answering in a fresh one"));
  const std::string fresh = workers::LostSessionPrompt("user: hi\nagent: hello", "Go on");
  ASSERT_EQ(adapter->turns().size(), 2u);
  EXPECT_EQ(adapter->turns()[1].prompt, fresh);
  EXPECT_FALSE(adapter->turns()[1].resume);
  // The prompt reached the program on its standard input.
  EXPECT_THAT(adapter->lines(), Contains(fresh.substr(0, fresh.find('\n'))));
  EXPECT_EQ(sessions->Get("fake", "job_1"), "new-1");
}

TEST_F(WorkerTest, ALostFreshConversationIsNotRetried) {
  auto adapter = Fake({"say", "failkind session_lost", "say", "fail gone"});
  auto r = Make(adapter)->RunTurn(base::Background(), TurnOf("x"), emitter);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(workers::FailureOf(r.error()), FailureKind::kSessionLost);
  EXPECT_EQ(adapter->turns().size(), 1u);
  EXPECT_THAT(emitter.events(), IsEmpty());

  // Nor is one whose store cannot forget it.
  auto store = std::make_shared<RememberingStore>(tmp.str() + "/other");
  ASSERT_TRUE(store->Put("fake", "job_1", "old").has_value());
  adapter = Fake({"say", "failkind session_lost", "say", "fail gone"});
  r = Make(adapter, kNoWatch, store)->RunTurn(base::Background(), TurnOf("x"), emitter);
  EXPECT_EQ(workers::FailureOf(r.error()), FailureKind::kSessionLost);
  EXPECT_EQ(adapter->turns().size(), 1u);
}

class ForkingAdapter : public FakeAdapter, public SessionForker {
 public:
  using FakeAdapter::FakeAdapter;
  base::Result<std::string> ForkSession(const base::Context&, const workers::Turn&, const std::string& id) override {
    forked_from = id;
    if (!fork_error.empty()) return base::Fail(base::Error(fork_error));
    return std::string("copy-1");
  }
  std::string forked_from;
  std::string fork_error;
};

TEST_F(WorkerTest, ForkContinuesInACopy) {
  ASSERT_TRUE(sessions->Put("fake", "job_1", "orig").has_value());
  auto adapter = std::make_shared<ForkingAdapter>([](const workers::Turn&, const Session&) {
    return Steps{"say", "result ok"};
  });
  workers::Turn turn = TurnOf("x");
  turn.fork_session = true;
  ASSERT_TRUE(Make(adapter)->RunTurn(base::Background(), turn, emitter).has_value());
  EXPECT_EQ(adapter->forked_from, "orig");
  EXPECT_THAT(adapter->sessions(), ElementsAre(Session{"copy-1", true}));
  EXPECT_EQ(sessions->Get("fake", "job_1"), "copy-1");
  EXPECT_THAT(emitter.events(),
              ElementsAre("log:copied the conversation into a new one; the original stays where it is open"));

  adapter->fork_error = "no such rollout";
  auto r = Make(adapter)->RunTurn(base::Background(), turn, emitter);
  EXPECT_EQ(r.error().Message(), "could not copy the conversation: no such rollout");
  EXPECT_EQ(adapter->sessions().size(), 1u);  // nothing ran

  r = Make(Fake({"say", "result ok"}))->RunTurn(base::Background(), turn, emitter);
  EXPECT_EQ(r.error().Message(), "fake cannot copy a conversation");
}

TEST_F(WorkerTest, ACarriedSummaryStaysUntilAFreshTurnCompletes) {
  ASSERT_TRUE(SaveCarriedSummary(worktree, "Did A.").has_value());
  auto adapter = std::make_shared<FakeAdapter>([](const workers::Turn& t, const Session&) {
    if (t.prompt.ends_with("stop me")) return Steps{"say", "log started", "sleep", "1000"};
    return Steps{"say", "result ok"};
  });
  auto worker = Make(adapter);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Event started = emitter.When("log:started");
  base::Result<workers::Outcome> r;
  std::jthread turn([&, ctx = ctx] { r = worker->RunTurn(ctx, TurnOf("stop me"), emitter); });
  ASSERT_TRUE(started.WaitFor(kLongWait));
  cancel();
  turn.join();
  EXPECT_TRUE(base::Is(r.error(), base::Canceled()));
  EXPECT_EQ(ReadCarriedSummary(worktree), "Did A.");

  ASSERT_TRUE(worker->RunTurn(base::Background(), TurnOf("next"), emitter).has_value());
  EXPECT_EQ(adapter->turns().back().prompt, workers::CarriedPrompt("Did A.", "next"));
  EXPECT_EQ(ReadCarriedSummary(worktree), std::nullopt);
}

TEST_F(WorkerTest, CompactionBySummaryCarriesItIntoTheNextConversation) {
  auto adapter = std::make_shared<FakeAdapter>([](const workers::Turn& t, const Session&) {
    if (t.prompt == kSummaryPrompt) {
      return Steps{"say", "log summarising", "say", "delta Sum", "say", "assistant Summary: did A", "say", "result ok"};
    }
    return Steps{"say", "session fresh-1", "say", "result ok"};
  });
  auto worker = Make(adapter);
  EXPECT_TRUE(base::Is(worker->Compact(base::Background(), TurnOf("/compact"), emitter).error(),
                       workers::ErrNoConversation()));

  ASSERT_TRUE(sessions->Put("fake", "job_1", "s-1").has_value());
  auto c = worker->Compact(base::Background(), TurnOf("/compact"), emitter);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(*c, (workers::Compaction{0, 0}));
  EXPECT_EQ(testutil::ReadFile(worktree + "/.vorn/COMPACTED.md"), "Summary: did A\n");
  EXPECT_EQ(sessions->Get("fake", "job_1"), std::nullopt);
  EXPECT_THAT(emitter.events(), ElementsAre("log:summarising"));  // the summary itself is not shown
  EXPECT_EQ(adapter->sessions().back(), (Session{"s-1", true}));

  ASSERT_TRUE(worker->RunTurn(base::Background(), TurnOf("Continue"), emitter).has_value());
  EXPECT_THAT(adapter->turns().back().prompt,
              StartsWith("[Vorn: this conversation continues in a fresh session (it was compacted, or rewound). "
                         "What came before this message:\n\nSummary: did A\n]\n\nContinue"));
  EXPECT_FALSE(std::filesystem::exists(worktree + "/.vorn/COMPACTED.md"));
}

TEST_F(WorkerTest, AFailedCompactionLeavesEverythingAsItWas) {
  ASSERT_TRUE(sessions->Put("fake", "job_1", "s-1").has_value());
  ASSERT_TRUE(SaveCarriedSummary(worktree, "older").has_value());
  auto r = Make(Fake({"say", "fail Rate limit reached"}))->Compact(base::Background(), TurnOf("c"), emitter);
  EXPECT_EQ(workers::FailureOf(r.error()), FailureKind::kRateLimited);
  EXPECT_EQ(sessions->Get("fake", "job_1"), "s-1");
  EXPECT_EQ(ReadCarriedSummary(worktree), "older");

  r = Make(Fake({"say", "assistant   ", "say", "result ok"}))->Compact(base::Background(), TurnOf("c"), emitter);
  EXPECT_EQ(r.error().Message(), "fake returned an empty summary");
  EXPECT_EQ(sessions->Get("fake", "job_1"), "s-1");

  auto store = std::make_shared<RememberingStore>((tmp.path() / "sessions").string());
  r = Make(Fake({"say", "result ok"}), kNoWatch, store)->Compact(base::Background(), TurnOf("c"), emitter);
  EXPECT_EQ(r.error().Message(), "this runner cannot start a fresh session for fake");
}

class NativeAdapter : public FakeAdapter, public NativeCompactor, public ContextReader {
 public:
  using FakeAdapter::FakeAdapter;
  std::vector<std::string> CompactArgs(const workers::Turn&, const Session& s) override {
    compacted_session = s;
    return compact_steps;
  }
  std::optional<workers::ContextUsage> ContextUsage(const std::string& id) override {
    if (id != "s-1") return std::nullopt;
    return workers::ContextUsage{90000, 200000};
  }
  Steps compact_steps;
  Session compacted_session;
};

TEST_F(WorkerTest, NativeCompactionReportsTheTokens) {
  auto adapter = std::make_shared<NativeAdapter>([](const workers::Turn&, const Session&) {
    return Steps{"say", "result ok"};
  });
  ASSERT_TRUE(sessions->Put("fake", "job_1", "s-1").has_value());
  adapter->compact_steps = {"say", "log compacting", "say", "compacted 90000 12000", "say", "result ok"};
  auto c = Make(adapter)->Compact(base::Background(), TurnOf("c"), emitter);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(*c, (workers::Compaction{90000, 12000}));
  EXPECT_EQ(adapter->compacted_session, (Session{"s-1", true}));
  EXPECT_THAT(emitter.events(), ElementsAre("log:compacting"));

  adapter->compact_steps = {"say", "result ok"};
  EXPECT_EQ(Make(adapter)->Compact(base::Background(), TurnOf("c"), emitter).error().Message(),
            "fake did not compact the conversation");

  // A turn without its own context report takes the stored conversation's.
  auto outcome = Make(adapter)->RunTurn(base::Background(), TurnOf("x"), emitter);
  EXPECT_EQ(outcome->context, (workers::ContextUsage{90000, 200000}));
}

TEST_F(WorkerTest, StartOverForgetsAndCarriesTheSummary) {
  auto worker = Make(Fake({}));
  ASSERT_TRUE(sessions->Put("fake", "job_1", "s-1").has_value());
  ASSERT_TRUE(worker->StartOver("job_1", worktree, "  Rewound to step 2.\n").has_value());
  EXPECT_EQ(testutil::ReadFile(worktree + "/.vorn/COMPACTED.md"), "  Rewound to step 2.\n\n");
  EXPECT_EQ(sessions->Get("fake", "job_1"), std::nullopt);

  ASSERT_TRUE(sessions->Put("fake", "job_1", "s-2").has_value());
  ASSERT_TRUE(worker->StartOver("job_1", worktree, " \n").has_value());
  EXPECT_FALSE(std::filesystem::exists(worktree + "/.vorn/COMPACTED.md"));
  EXPECT_EQ(sessions->Get("fake", "job_1"), std::nullopt);

  auto store = std::make_shared<RememberingStore>(tmp.str());
  EXPECT_EQ(Make(Fake({}), kNoWatch, store)->StartOver("job_1", worktree, "s").error().Message(),
            "this runner cannot start a fresh session for fake");
}

TEST_F(WorkerTest, CapabilitiesFollowTheAdapterAndTheStore) {
  using workers::Capabilities;
  EXPECT_EQ(Make(Fake({}))->Capabilities(), (Capabilities{.compact = true}));
  auto store = std::make_shared<RememberingStore>(tmp.str());
  EXPECT_EQ(Make(Fake({}), kNoWatch, store)->Capabilities(), Capabilities{});
  auto forking = std::make_shared<ForkingAdapter>([](const workers::Turn&, const Session&) { return Steps{}; });
  EXPECT_EQ(Make(forking, kNoWatch, store)->Capabilities(), (Capabilities{.fork = true}));
  auto worker = Make(Fake({}));
  EXPECT_EQ(workers::CompactorOf(*worker), static_cast<workers::Compactor*>(worker.get()));
  EXPECT_EQ(workers::TitlerOf(*worker), nullptr);
}

class UsageAdapter : public FakeAdapter, public UsageReader, public SessionTitler {
 public:
  UsageAdapter() : FakeAdapter([](const workers::Turn&, const Session&) { return Steps{}; }) {}
  base::Result<workers::Usage> Usage(const base::Context&) override { return workers::Usage{.plan = "max"}; }
  std::string SessionTitle(const std::string& id) override {
    ++titles_asked;
    return "title of " + id;
  }
  int titles_asked = 0;
};

TEST_F(WorkerTest, ProbesForwardToTheAdapter) {
  tmp.Write("bin/tool",
            "#!/bin/sh\n"
            "case \"$1\" in\n"
            "  --version) echo 'codex-cli 0.46.0'; echo second ;;\n"
            "  update) echo \"updating $X\"; echo done >&2 ;;\n"
            "  upgrade) echo 'no network' >&2; exit 3 ;;\n"
            "esac\n",
            0755);
  const std::string tool = tmp.str() + "/bin/tool";
  auto ctx = base::Background();
  EXPECT_EQ(Version(ctx, tool), "codex-cli 0.46.0");
  EXPECT_EQ(Version(ctx, tmp.str() + "/bin/missing"), "");
  // codex 0.177 warns first when its home is under the temporary folder.
  tmp.Write("bin/warned",
            "#!/bin/sh\n"
            "echo 'WARNING: proceeding, even though we could not create PATH aliases: Cannot create Codex helper "
            "binaries because CODEX_HOME resolves to \"/tmp/h/.codex\"' >&2\n"
            "echo 'codex-cli 0.177.3'\n",
            0755);
  EXPECT_EQ(Version(ctx, tmp.str() + "/bin/warned"), "codex-cli 0.177.3");
  EXPECT_EQ(RunProbeEnv(ctx, {"X=1"}, tool, {"update"}).output, "updating 1\ndone");
  EXPECT_FALSE(RunProbe(ctx, tool, {"upgrade"}).ok);

  auto adapter = std::make_shared<UsageAdapter>();
  adapter->binary = tool;
  auto worker = Make(adapter);
  EXPECT_EQ(worker->CLIVersion(ctx), "0.46.0");
  auto update = worker->UpdateCLI(ctx);
  EXPECT_TRUE(update.status.has_value());
  EXPECT_EQ(update.output, "updating \ndone");

  EXPECT_TRUE(worker->UsageSupported());
  EXPECT_EQ(worker->AccountUsage(ctx, "")->plan, "max");
  EXPECT_TRUE(base::Is(worker->AccountUsage(ctx, "work").error(), workers::ErrUsageUnavailable()));
  EXPECT_EQ(worker->CheckAccount("work").error().Message(),
            "fake has only one account on this machine, so it cannot run as work");
  EXPECT_EQ(worker->SessionTitle("job_1"), "");
  EXPECT_EQ(adapter->titles_asked, 0);
  ASSERT_TRUE(sessions->Put("fake", "job_1", "s-1").has_value());
  EXPECT_EQ(worker->SessionTitle("job_1"), "title of s-1");

  auto plain = Make(Fake({}));
  EXPECT_FALSE(plain->UsageSupported());
  EXPECT_TRUE(base::Is(plain->Usage(ctx).error(), workers::ErrUsageUnavailable()));
  EXPECT_TRUE(base::Is(plain->AccountUsage(ctx, "").error(), workers::ErrUsageUnavailable()));
  EXPECT_EQ(plain->Models(ctx), workers::ModelList{});
  EXPECT_THAT(plain->Accounts(ctx), IsEmpty());
}

}  // namespace
}  // namespace vorn::cliworker
