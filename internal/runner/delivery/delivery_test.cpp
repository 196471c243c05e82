// The delivery commands through the engine over a temporary home, with a
// scripted git layer: the events each command leaves in the journal and in
// what order, the pull-request records a sync keeps, the ready watch, the
// checks on the machine, conflict resolution and the merge attempt limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

#include "internal/runner/delivery/before_review.h"
#include "internal/runner/delivery/conflicts.h"
#include "internal/runner/delivery/delivery_fakes_test.h"
#include "internal/runner/delivery/delivery_runs.h"
#include "internal/runner/delivery/pr_state.h"
#include "internal/runner/executor/emitter.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/workspace/testrepo.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

using protocol::CommandKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr std::string_view kJob = "job_1";
// The branch the engine uses for kJob. The expected tool lines and git calls are built from it, so
// the two constants have to change together.
constexpr std::string_view kBranch = "agent/job_1";
constexpr auto kWait = std::chrono::seconds(30);

// The tests compare journals as short texts such as "delivery:ready:started", so one expectation
// pins type, stage and order together.
std::string Line(const protocol::JobEvent& e) { return EventLine(e); }

// Uses the fake's own address, which is what makes the resulting "pr" lines begin with kPR.
publish::PRStatus Reading(std::string state, bool draft = false, std::string ci = "") {
  publish::PRStatus s;
  s.state = std::move(state);
  s.url = std::string(FakeGit::kURL);
  s.base = "main";
  s.draft = draft;
  s.ci = std::move(ci);
  return s;
}

// Leaves the other fields at their defaults; a test that wants the checks on the machine sets
// machine_checks itself.
protocol::JobCommand Cmd(CommandKind kind) {
  protocol::JobCommand c;
  c.kind = kind;
  return c;
}

// An engine with the scripted git layer and check runner; the delivery
// commands of one job, and the journal lines each one added.
class Delivery {
 public:
  Delivery() {
    // Ready reads the pull request several times with this wait in between. A millisecond keeps
    // the tests that go through five readings short.
    h.timings.ready_check = std::chrono::milliseconds(1);
    // The lambda captures this and looks at edit, git and checks when it is called. A test can
    // therefore replace edit after construction, as long as it does so before Build, and the
    // object must stay where it was constructed.
    h.with_options = [this](Options& o) {
      git->Into(o, git);
      o.checks = checks;
      edit(o.config);
    };
  }
  void Build() { h.Build(); }

  // Sends the command and waits until its run has ended: the closing
  // "delivery" event of an announced action, else the calls it makes to
  // the git layer and an idle job.
  std::vector<std::string> Command(const protocol::JobCommand& command) {
    const std::optional<std::string> action = protocol::DeliveryActionOf(command.kind);
    // A sync is let go while the job is busy, and the run before it may still
    // be ending after its closing event.
    if (!action) {
      EXPECT_TRUE(h.WaitFor(job.id, [&](const auto&) { return !h.engine().JobBusy(job.id); }));
    }
    // The position before sending separates this command's events from older ones. Without it, a
    // second draft command would be taken as ended at once by the closing event of the first.
    const size_t from = h.Events(std::string(kJob)).size();
    const size_t calls = git->Calls().size();
    h.Send(job, command, fmt::format("c{}", ++sent));
    const auto ended = [&](const std::vector<protocol::JobEvent>& events) {
      // An unannounced command has no closing event, so a new call to the git layer shows that it
      // was taken up, and the idle job that it has ended. Idleness alone would also hold before
      // the command started. A sync that made no git call would wait here until the time ran out.
      if (!action) return git->Calls().size() > calls && !h.engine().JobBusy(job.id);
      for (size_t i = from; i < events.size(); ++i) {
        const std::string line = Line(events[i]);
        // Compared by prefix, because a failed stage carries its error text after the name.
        if (line.starts_with("delivery:" + *action + ":done") || line.starts_with("delivery:" + *action + ":failed")) {
          return true;
        }
      }
      return false;
    };
    // An expectation rather than an assertion, since gtest's fatal assertions need a function that
    // returns void. After a timeout the lines gathered so far are still returned, and they show
    // how far the command got.
    EXPECT_TRUE(h.WaitFor(job.id, ended)) << command.kind.text();
    return Since(from);
  }

  // The lines from the from-th event on; "git" events left out.
  std::vector<std::string> Since(size_t from) {
    std::vector<std::string> lines;
    const std::vector<protocol::JobEvent> events = h.Events(job.id);
    for (size_t i = from; i < events.size(); ++i) {
      // A ready, publish, resolve or merge records the git state just before its closing event.
      // Leaving that out keeps the expected lists to what the command itself says.
      if (events[i].type != protocol::EventType::kGit) lines.push_back(Line(events[i]));
    }
    return lines;
  }
  std::vector<std::string> All() { return Since(0); }

  Harness h;
  // Shared with the engine's options, so a test can go on scripting answers and counting calls
  // while the engine uses the same object.
  std::shared_ptr<FakeGit> git = std::make_shared<FakeGit>();
  std::shared_ptr<FakeChecks> checks = std::make_shared<FakeChecks>();
  std::function<void(localconfig::Config&)> edit = [](localconfig::Config&) {};
  // Made by the harness, so h has to be declared before it: members are initialised in the order
  // of their declaration. The "gate" agent holds a turn until the test releases it.
  protocol::Job job = h.Job(std::string(kJob), "gate");
  int sent = 0;
};

const std::string kPR = std::string("pr:") + std::string(FakeGit::kURL);

// --- sync ---------------------------------------------------------------------

TEST(Sync, RecordsAChangeOnceAndAnnouncesNothing) {
  Delivery d;
  // One reading is used up per sync. The first pending and the first passing each differ from the
  // journal and give an event; the repeats compare equal and give none.
  d.git->readings = {Reading("OPEN", false, "pending"), Reading("OPEN", false, "pending"),
                     Reading("OPEN", false, "passing"), Reading("OPEN", false, "passing")};
  d.Build();
  EXPECT_THAT(d.Command(Cmd(CommandKind::kSync)), ElementsAre(kPR + " ci=pending"));
  EXPECT_THAT(d.Command(Cmd(CommandKind::kSync)), ElementsAre());
  EXPECT_THAT(d.Command(Cmd(CommandKind::kSync)), ElementsAre(kPR + " ci=passing"));
  EXPECT_THAT(d.Command(Cmd(CommandKind::kSync)), ElementsAre());
}

TEST(Sync, AMergeOnTheHostIsRecordedOnceWithItsAfterMergeSteps) {
  Delivery d;
  d.git->readings = {Reading("MERGED")};
  // The after_merge step is there to be counted: it runs through the check runner, so the fake's
  // list shows how often the steps after a merge were carried out.
  d.edit = [](localconfig::Config& cfg) {
    protocol::PluginManifest plugin{.name = "flow", .version = "1"};
    plugin.extensions.vorn.pipeline = protocol::PipelineSpec{
        .steps = std::vector<protocol::PipelineStep>{{.id = "tag", .phase = "after_merge", .run = "make release"}}};
    cfg.repo_settings["app"].pipeline = plugin;
  };
  d.Build();
  EXPECT_THAT(d.Command(Cmd(CommandKind::kSync)), ::testing::Contains("merged:pr:main:" + std::string(kBranch)));
  // The second sync sees the same merged reading again. It adds no line, and the list below still
  // holds a single "make release".
  EXPECT_THAT(d.Command(Cmd(CommandKind::kSync)), ElementsAre());
  EXPECT_THAT(d.checks->Ran(), ElementsAre("make release"));
}

TEST(Sync, AClosedRequestIsLoggedAtEveryReadingAndAFailedReadIsQuiet) {
  Delivery d;
  // One scripted reading serves both syncs: the fake goes on giving its last one. The same log
  // line twice shows that a closed request, unlike an open one, is not compared with the journal
  // first.
  d.git->readings = {Reading("CLOSED")};
  d.Build();
  const std::string closed = "log:pull request closed on GitHub without merging: " + std::string(FakeGit::kURL);
  EXPECT_THAT(d.Command(Cmd(CommandKind::kSync)), ElementsAre(closed));
  EXPECT_THAT(d.Command(Cmd(CommandKind::kSync)), ElementsAre(closed));

  // No reading is scripted here, so reading the pull request fails. The job's journal stays empty
  // and the reason goes to the runner's own log.
  Delivery none;
  none.Build();
  EXPECT_THAT(none.Command(Cmd(CommandKind::kSync)), ElementsAre());
  EXPECT_TRUE(none.h.WaitLog("pr sync skipped"));
}

// --- ready, draft, close --------------------------------------------------------

TEST(Ready, ChecksThatNeverStartArePendingFirstThenTheHint) {
  Delivery d;
  // An open request whose checks have not begun. It is first shown as pending, because checks may
  // still start after the mark.
  publish::PRStatus unrun = Reading("OPEN");
  unrun.unrun = true;
  d.git->readings = {unrun};
  d.Build();
  // The second "pr" line has no ci. Going from "pending" back to nothing is a change against the
  // journal, so the card stops waiting for checks that did not come.
  EXPECT_THAT(d.Command(Cmd(CommandKind::kReady)),
              ElementsAre("delivery:ready:started", "tool:gh:pr ready " + std::string(kBranch), kPR + " ci=pending",
                          "log:no checks started on GitHub after it was marked ready: a workflow that skips drafts "
                          "also needs the ready_for_review pull_request type to run then",
                          kPR, "delivery:ready:done"));
  EXPECT_EQ(d.git->Count("ready "), 1u);
  // All five readings are used before the hint is given, while the request is marked ready a
  // single time.
  EXPECT_EQ(d.git->Count("pr-status"), 5u);
}

TEST(Ready, StillADraftAfterTheLastReadingFails) {
  Delivery d;
  publish::PRStatus draft = Reading("OPEN", true, "pending");
  d.git->readings = {draft};
  d.Build();
  const std::string message =
      "ready for review: GitHub still shows the pull request as a draft; mark it ready on GitHub, or try again";
  // Five identical readings leave one "pr" line, since the later four match what is recorded. The
  // error text appears twice, once as the error event and once in the closing event.
  EXPECT_THAT(d.Command(Cmd(CommandKind::kReady)),
              ElementsAre("delivery:ready:started", "tool:gh:pr ready " + std::string(kBranch),
                          kPR + " draft ci=pending", "error:" + message, "delivery:ready:failed:" + message));
  EXPECT_EQ(d.git->Count("pr-status"), 5u);
  EXPECT_EQ(d.git->Count("ready "), 1u);
}

TEST(Ready, AReadyRequestIsRecordedAtOnceAndAFailedMarkIsWrapped) {
  Delivery d;
  d.git->readings = {Reading("OPEN", false, "passing")};
  d.Build();
  EXPECT_THAT(d.Command(Cmd(CommandKind::kReady)),
              ElementsAre("delivery:ready:started", "tool:gh:pr ready " + std::string(kBranch), kPR + " ci=passing",
                          "delivery:ready:done"));
  // A reading that is no draft and has a CI result settles the question, so there is no second
  // one.
  EXPECT_EQ(d.git->Count("pr-status"), 1u);

  Delivery refused;
  refused.git->ready = base::Failf("gh: not allowed");
  refused.Build();
  EXPECT_THAT(refused.Command(Cmd(CommandKind::kReady)),
              ElementsAre("delivery:ready:started", "tool:gh:pr ready " + std::string(kBranch),
                          "error:ready for review: gh: not allowed",
                          "delivery:ready:failed:ready for review: gh: not allowed"));
  // After a refused mark the pull request is not read at all.
  EXPECT_EQ(refused.git->Count("pr-status"), 0u);
}

TEST(Ready, WithoutAReadierItFailsBeforeAnythingElse) {
  Delivery d;
  // Replaces the options set by the constructor, so the engine gets neither the scripted git layer
  // nor the check runner.
  d.h.with_options = [](Options&) {};
  d.Build();
  const std::string message = "marking a pull request ready is not available on this runner";
  // No tool line stands between start and error: the missing ability is found before anything is
  // attempted.
  EXPECT_THAT(d.Command(Cmd(CommandKind::kReady)),
              ElementsAre("delivery:ready:started", "error:" + message, "delivery:ready:failed:" + message));
}

TEST(MachineChecks, AFailurePostsPendingThenFailureAndNeverMarksReady) {
  Delivery d;
  // The output is 3000 x and the 10 characters of "last words", 3010 in all. The message keeps the
  // last 1500, which are 1490 x and those words; hence the cut at 3010 - 1500 = 1510 below.
  d.checks->failing = {{"npm test", std::string(3000, 'x') + "last words"}};
  d.edit = [](localconfig::Config& cfg) { cfg.repo_settings["app"].ci = {"npm test", "npm run lint"}; };
  d.Build();
  protocol::JobCommand ready = Cmd(CommandKind::kReady);
  // The command itself asks for the checks here. The next test gets them from the project's review
  // steps instead.
  ready.machine_checks = true;
  const std::vector<std::string> lines = d.Command(ready);
  const std::string message = "checks failed on studio, so the pull request stays a draft: `npm test`\n\n…" +
                              (std::string(3000, 'x') + "last words").substr(3010 - 1500);
  EXPECT_THAT(lines, ElementsAre("delivery:ready:started", "tool:check:npm test", "error:" + message,
                                 "delivery:ready:failed:" + message));
  // The calls end with the failure status: no "ready" follows, so the pull request is left as it
  // was.
  EXPECT_THAT(d.git->Calls(), ElementsAre("pushed-head", "status c0ffee pending Checking on studio",
                                          "status c0ffee failure Failed on studio: `npm test`"));
  // The first failure ends the list, so "npm run lint" is not started.
  EXPECT_THAT(d.checks->Ran(), ElementsAre("npm test"));
}

TEST(MachineChecks, PassingChecksAreRecordedBeforeTheRequestIsMarkedReady) {
  Delivery d;
  d.git->readings = {Reading("OPEN", false, "passing")};
  d.edit = [](localconfig::Config& cfg) { cfg.repo_settings["app"].review_steps = {"checks"}; };
  d.Build();
  ASSERT_TRUE(base::MkdirAll(d.h.spaces_dir() + "/job_1"));
  // No CI commands are configured, so the Makefile in the job's worktree decides. It has to be
  // written before the command is sent, and its ci target yields "make ci".
  ASSERT_TRUE(base::WriteFileInPlace(d.h.spaces_dir() + "/job_1/Makefile", "ci: test\n\tgo test ./...\n"));
  const std::vector<std::string> lines = d.Command(Cmd(CommandKind::kReady));
  EXPECT_THAT(lines, ::testing::Contains("log:checks passed on studio: make ci"));
  // The success status is posted before the request is marked ready. With the step taken from the
  // settings the pull request is also read once before the checks, which the command with
  // machine_checks set did not do.
  EXPECT_THAT(d.git->Calls(),
              ElementsAre("pr-status " + std::string(kBranch), "pushed-head",
                          "status c0ffee pending Checking on studio", "status c0ffee success Passed on studio",
                          "ready " + std::string(kBranch), "pr-status " + std::string(kBranch)));
}

TEST(MachineChecks, ABranchNotPushedRunsNothingAndGoesOn) {
  Delivery d;
  d.git->head = std::string();
  d.edit = [](localconfig::Config& cfg) { cfg.repo_settings["app"].ci = {"npm test"}; };
  // The capture copies the old function before the new one is assigned, so calling inner does not
  // call itself. It runs first, and the machine name is changed afterwards.
  d.h.with_options = [inner = d.h.with_options](Options& o) {
    inner(o);
    o.machine = "";
  };
  d.Build();
  protocol::JobCommand ready = Cmd(CommandKind::kReady);
  ready.machine_checks = true;
  // Not a failure: the checks would say nothing about the commit on GitHub, so they are left to
  // its CI and the command continues.
  EXPECT_THAT(
      d.Command(ready),
      ::testing::Contains("log:the branch on GitHub is not this worktree's HEAD; the pull request's CI checks it"));
  // No command ran and no commit status was posted, yet the request was still marked ready.
  EXPECT_THAT(d.checks->Ran(), ElementsAre());
  EXPECT_EQ(d.git->Count("status"), 0u);
  EXPECT_EQ(d.git->Count("ready "), 1u);
}

TEST(DraftAndClose, TheCardFollowsFromTheJournal) {
  Delivery d;
  d.git->readings = {Reading("OPEN", false, "passing")};
  d.Build();
  // Puts a "pr" event with ci=passing in the journal, which the draft command then builds on.
  d.Command(Cmd(CommandKind::kSync));
  // The new record keeps ci=passing and adds the draft mark, although the scripted reading still
  // shows no draft. It is derived from the last event and not from the host.
  EXPECT_THAT(d.Command(Cmd(CommandKind::kDraft)),
              ElementsAre("delivery:draft:started", "tool:gh:pr ready --undo " + std::string(kBranch),
                          kPR + " draft ci=passing", "delivery:draft:done"));
  // Already a draft: no new record.
  EXPECT_THAT(
      d.Command(Cmd(CommandKind::kDraft)),
      ElementsAre("delivery:draft:started", "tool:gh:pr ready --undo " + std::string(kBranch), "delivery:draft:done"));
  EXPECT_THAT(d.Command(Cmd(CommandKind::kClosePR)),
              ElementsAre("delivery:close_pr:started", "tool:gh:pr close " + std::string(kBranch),
                          "log:pull request closed on GitHub without merging: " + std::string(FakeGit::kURL),
                          "delivery:close_pr:done"));

  Delivery fresh;
  // A refused close gets its own prefix, and the line about a closed request is missing because
  // nothing was closed.
  fresh.git->close = base::Failf("gh: HTTP 502");
  fresh.Build();
  EXPECT_THAT(fresh.Command(Cmd(CommandKind::kClosePR)),
              ElementsAre("delivery:close_pr:started", "tool:gh:pr close " + std::string(kBranch),
                          "error:close pull request: gh: HTTP 502",
                          "delivery:close_pr:failed:close pull request: gh: HTTP 502"));
}

// --- conflicts -------------------------------------------------------------------

TEST(Resolve, ConflictsAreLeftToTheAgentsNextTurnWithTheReminder) {
  Delivery d;
  d.git->conflicted = std::vector<std::string>{"a.go", "b.go"};
  d.Build();
  // The job's first turn runs and ends before the resolve is sent, so the conflict turn is the
  // second one and its prompt has index 1.
  d.h.StartJob(d.job);
  d.h.gate().Release();
  ASSERT_TRUE(d.h.WaitStatus(d.job.id, "done"));
  // The command closes as done with the conflicts still open, because its part was to hand them to
  // the agent. The closing event therefore does not say that the branch is merged.
  EXPECT_THAT(
      d.Command(Cmd(CommandKind::kResolve)),
      ElementsAre("delivery:resolve:started", "tool:git:merge origin/main",
                  "reminder:resolving:" + ResolvingNote("main", {"a.go", "b.go"}, false), "delivery:resolve:done"));
  // The engine runs the conflict prompt as the job's next turn.
  ASSERT_TRUE(d.h.gate().WaitTurns(2));
  EXPECT_EQ(d.h.gate().Prompts()[1], ConflictPrompt("main", {"a.go", "b.go"}));
  // The merge with the base was tried once; the agent's turn did not trigger another try by the
  // time it began.
  EXPECT_EQ(d.git->Count("merge-base"), 1u);
}

TEST(Resolve, ACleanMergeIsPublishedAndAsksForNoTurn) {
  Delivery d;
  // A base other than the usual one shows that the project's setting reaches the merge and the
  // texts.
  d.edit = [](localconfig::Config& cfg) { cfg.repo_settings["app"].base_branch = "develop"; };
  d.Build();
  EXPECT_THAT(d.Command(Cmd(CommandKind::kResolve)),
              ElementsAre("delivery:resolve:started", "tool:git:merge origin/develop",
                          "log:develop merged into this branch without conflicts", "delivery:resolve:done"));
  // The merge comes first and the push second, so what is published already contains the base.
  EXPECT_THAT(d.git->Calls(), ElementsAre("merge-base " + std::string(kBranch) + " develop",
                                          "publish " + std::string(kBranch) + " push=true"));
  // The job was not started in this test, so an empty list means that the clean merge asked for no
  // agent turn.
  EXPECT_TRUE(d.h.gate().Prompts().empty());
}

TEST(UpdateBase, ConflictsAskForATurnFirstAndFailWhenTheReadyCommandComesBack) {
  Delivery d;
  // The fake keeps reporting this conflict, as if the agent's turn had settled nothing. That is
  // what drives the resumed command into its failing branch.
  d.git->conflicted = std::vector<std::string>{"go.mod"};
  d.edit = [](localconfig::Config& cfg) {
    cfg.repo_settings["app"].review_steps = {"update_base"};
    cfg.repo_settings["app"].base_branch = "main";
  };
  d.Build();
  d.h.StartJob(d.job);
  d.h.gate().Release();
  ASSERT_TRUE(d.h.WaitStatus(d.job.id, "done"));
  // Taken after the first turn, so the lines gathered later begin with the ready command.
  const size_t from = d.h.Events(d.job.id).size();
  d.h.gate().Release();  // lets the resolving turn end well
  const std::vector<std::string> first = d.Command(Cmd(CommandKind::kReady));
  // The first pass ends as done without marking anything ready: the rest is owed after the turn.
  EXPECT_THAT(first,
              ElementsAre("delivery:ready:started", "tool:git:merge origin/main",
                          "reminder:resolving:" + ResolvingNote("main", {"go.mod"}, false), "delivery:ready:done"));
  // The turn runs, and the ready command comes back as a resumption: the
  // conflicts are still there, so the merge is aborted and the command fails.
  const std::string message =
      "the branch still conflicts with main (go.mod), so the pull request stays a draft: resolve the conflicts, "
      "then mark it ready again";
  // The second start has to be counted as well as the last line checked, so that the end belongs
  // to the resumed run. A count of two also means the list is not empty, which makes back() valid.
  ASSERT_TRUE(d.h.WaitFor(d.job.id, [&](const auto& events) {
    return std::ranges::count_if(
               events, [](const protocol::JobEvent& e) { return Line(e) == "delivery:ready:started"; }) == 2 &&
           Line(events.back()).starts_with("delivery:ready:failed");
  }));
  const std::vector<std::string> all = d.Since(from);
  // Just the last four lines are compared, since the agent's turn puts its own events between the
  // two runs.
  EXPECT_THAT(std::vector<std::string>(all.end() - 4, all.end()),
              ElementsAre("delivery:ready:started", "tool:git:merge origin/main", "error:" + message,
                          "delivery:ready:failed:" + message));
  EXPECT_EQ(d.h.gate().Prompts()[1], ConflictPrompt("main", {"go.mod"}));
  // Neither the first pass nor the resumed one marked the request ready.
  EXPECT_EQ(d.git->Count("ready "), 0u);
}

TEST(UpdateBase, ACleanBranchIsUpdatedAndPushedBeforeItIsMarkedReady) {
  Delivery d;
  d.git->readings = {Reading("OPEN", false, "passing")};
  d.edit = [](localconfig::Config& cfg) {
    cfg.repo_settings["app"].review_steps = {"update_base"};
    cfg.repo_settings["app"].base_branch = "main";
  };
  d.Build();
  // The base is merged and the result logged before the tool line for the mark, so a failure in
  // the update would come while the request is still untouched.
  EXPECT_THAT(
      d.Command(Cmd(CommandKind::kReady)),
      ElementsAre("delivery:ready:started", "tool:git:merge origin/main", "log:the branch is up to date with main",
                  "tool:gh:pr ready " + std::string(kBranch), kPR + " ci=passing", "delivery:ready:done"));
  // The updated branch is pushed before the request is marked, so reviewers and CI are called to a
  // branch that already has the base in it.
  EXPECT_THAT(d.git->Calls(), ElementsAre("merge-base " + std::string(kBranch) + " main",
                                          "publish " + std::string(kBranch) + " push=true",
                                          "ready " + std::string(kBranch), "pr-status " + std::string(kBranch)));
}

// --- merge ----------------------------------------------------------------------

TEST(Merge, TheFifthAttemptOfOneRequestStopsWithoutCallingTheHost) {
  Delivery d;
  d.git->merge = base::Fail(base::Errorf("gh: pull request is not mergeable"));
  d.Build();
  // MergeJob is called directly, without a run, so nothing begins a new merge request in between.
  // The attempts add up on the job's counter as they would across conflict turns.
  TurnEmitter emit(d.h.engine(), d.job.id, nullptr, "");
  // Each of the four attempts reaches the host and returns its error with the prefix "merge: ".
  for (int i = 0; i < 4; ++i) {
    base::Status st = MergeJob(d.h.engine(), base::Background(), emit, d.job);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "merge: gh: pull request is not mergeable");
  }
  base::Status fifth = MergeJob(d.h.engine(), base::Background(), emit, d.job);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().Message(), "merge: stopped after 4 merge attempts; merge it on GitHub or try again later");
  // Still four: the fifth call was refused before the merger was asked.
  EXPECT_EQ(d.git->Count("merge "), 4u);
  // A new merge command from the owner starts counting again.
  EXPECT_THAT(d.Command(Cmd(CommandKind::kMerge)),
              ElementsAre("delivery:merge:started", "tool:git:merge " + std::string(kBranch),
                          "error:merge: gh: pull request is not mergeable",
                          "delivery:merge:failed:merge: gh: pull request is not mergeable"));
  // The command went through Dispatch, which began a new request, so its attempt was the first of
  // that request and the fifth call overall.
  EXPECT_EQ(d.git->Count("merge "), 5u);
}

TEST(Merge, ASuccessfulMergeIsRecordedWithTheRequestsBranch) {
  Delivery d;
  // The result has no branch, so the branch in the "merged" line below comes from the request.
  d.git->merge = publish::MergeResult{.method = "local", .base = "main", .local_updated = true};
  d.Build();
  EXPECT_THAT(d.Command(Cmd(CommandKind::kMerge)),
              ElementsAre("delivery:merge:started", "tool:git:merge " + std::string(kBranch),
                          "merged:local:main:" + std::string(kBranch), "delivery:merge:done"));

  Delivery none;
  // Without a merger the command fails before it looks for a worktree, and no tool line appears.
  none.h.with_options = [](Options&) {};
  none.Build();
  const std::string message = "merging is not available on this runner";
  EXPECT_THAT(none.Command(Cmd(CommandKind::kMerge)),
              ElementsAre("delivery:merge:started", "error:" + message, "delivery:merge:failed:" + message));
}

// --- every command ----------------------------------------------------------------

TEST(DeliveryRuns, AProjectThisRunnerDoesNotAllowGetsTheAllowlistAnswer) {
  Delivery d;
  d.Build();
  // Changed after Build, so the configuration does not know this project. The refusal comes from
  // looking for the worktree and not from the publish step.
  d.job.repo = "elsewhere";
  const std::vector<std::string> lines = d.Command(Cmd(CommandKind::kPublish));
  // An assertion, because the three lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "delivery:publish:started");
  EXPECT_THAT(lines[1], HasSubstr("error:"));
  EXPECT_THAT(lines[1], HasSubstr("elsewhere"));
  // Dropping the 6 characters of "error:" leaves the message, which the closing event must repeat
  // unchanged.
  EXPECT_EQ(lines[2], "delivery:publish:failed:" + lines[1].substr(6));
  EXPECT_EQ(d.git->Calls().size(), 0u);
}

TEST(DeliveryRuns, PublishPushesWhateverTheProjectSays) {
  Delivery d;
  // The project's setting turns publishing off, yet the call below carries push=true: an owner's
  // explicit command overrides it.
  d.edit = [](localconfig::Config& cfg) { cfg.repo_settings["app"].publish = false; };
  d.git->published = base::Fail(base::Errorf("push rejected"));
  d.Build();
  EXPECT_THAT(d.Command(Cmd(CommandKind::kPublish)),
              ElementsAre("delivery:publish:started", "tool:git:open pull request", "error:publish: push rejected",
                          "delivery:publish:failed:publish: push rejected"));
  EXPECT_THAT(d.git->Calls(), ElementsAre("publish " + std::string(kBranch) + " push=true"));
}

TEST(DeliveryRuns, ACancelledCommandEndsDoneAfterItsError) {
  Delivery d;
  // The check does not end by itself, which holds the command in the middle until it is cancelled.
  d.checks->hangs = "npm test";
  d.edit = [](localconfig::Config& cfg) { cfg.repo_settings["app"].ci = {"npm test"}; };
  d.Build();
  protocol::JobCommand ready = Cmd(CommandKind::kReady);
  ready.machine_checks = true;
  // Sent through the harness and not through Command, which would wait for an end that does not
  // come until the cancellation.
  d.h.Send(d.job, ready, "x1");
  // Cancelling before the check runs would test another path, so the test waits for its tool line.
  // The journal may still be empty at the first look, hence the guard before back().
  ASSERT_TRUE(
      d.h.WaitFor(d.job.id, [](const auto& ev) { return !ev.empty() && Line(ev.back()) == "tool:check:npm test"; }));
  d.h.Send(d.job, Cmd(CommandKind::kCancel), "x2");
  ASSERT_TRUE(d.h.WaitFor(d.job.id, [](const auto& ev) { return Line(ev.back()) == "delivery:ready:done"; }));
  const std::vector<std::string> lines = d.All();
  // The cancellation shows as an error event, but the closing event is "done" and has no text.
  EXPECT_THAT(lines, ElementsAre("delivery:ready:started", "tool:check:npm test", "error:context canceled",
                                 "delivery:ready:done"));
  // The commit status is settled although the run was cancelled; otherwise the commit would be
  // left as pending on GitHub.
  EXPECT_THAT(d.git->Calls(), ElementsAre("pushed-head", "status c0ffee pending Checking on studio",
                                          "status c0ffee error Stopped on studio"));
}

// The owner's ready cut short by a restart is handed over again by the
// inbox and tried once more, saying so; cut twice, it is told as not done
// and let go.
TEST(DeliveryRuns, AReadyCutShortByARestartIsTriedOnceMoreThenToldAsNotDone) {
  Delivery d;
  d.checks->hangs = "npm test";
  d.edit = [](localconfig::Config& cfg) { cfg.repo_settings["app"].ci = {"npm test"}; };
  d.Build();
  protocol::JobCommand ready = Cmd(CommandKind::kReady);
  ready.machine_checks = true;
  d.h.Send(d.job, ready, "x1");
  // True while the hanging check is the newest event, which means that the run is in its middle
  // and a restart cuts it.
  const auto checking = [](const auto& ev) { return !ev.empty() && Line(ev.back()) == "tool:check:npm test"; };
  ASSERT_TRUE(d.h.WaitFor(d.job.id, checking));
  d.h.Restart();
  // Before the restart the last line already names the check, so two starts are required too: they
  // show that the second run has got as far as the first did.
  ASSERT_TRUE(d.h.WaitFor(d.job.id, [&](const auto& ev) {
    return std::ranges::count_if(ev, [](const auto& e) { return Line(e) == "delivery:ready:started"; }) == 2 &&
           checking(ev);
  }));
  // After one cut the journal holds a single unfinished start, so the command is tried again with
  // exactly one reminder.
  EXPECT_EQ(std::ranges::count(d.All(), std::string("reminder:restarted:vorn restarted on this machine before it "
                                                    "finished marking the pull request ready. It tries again now.")),
            1);
  // The same command is still owed under its first id: it was handed over again and not replaced
  // by a new one.
  EXPECT_EQ(d.h.PendingCommands(), std::vector<std::string>{"x1"});

  // Now two starts stand without an end, and the command is given up instead of being run a third
  // time.
  d.h.Restart();
  ASSERT_TRUE(d.h.WaitFor(d.job.id, [&](const auto&) { return d.h.PendingCommands().empty(); }));
  const std::string not_done =
      "vorn stopped on this machine twice before it finished marking the pull request ready, so it did not happen. "
      "Ask for it again to try once more";
  const std::vector<std::string> lines = d.All();
  EXPECT_EQ(std::ranges::count(lines, "error:" + not_done), 1);
  EXPECT_EQ(lines.back(), "delivery:ready:failed:" + not_done);
  // Still two starts: the run that gives up does not announce itself, it just closes the earlier
  // ones.
  EXPECT_EQ(std::ranges::count(lines, std::string("delivery:ready:started")), 2);
  // One check for each of the two runs that were cut, and none for the last.
  EXPECT_THAT(d.checks->Ran(), ElementsAre("npm test", "npm test"));
}

TEST(DeliveryRuns, ABusyMachineNeverHoldsADeliveryCommand) {
  Harness h;
  // Atomic because the test sets it while the engine may be asking for the load on another thread.
  std::atomic<bool> loaded{false};
  h.load = [&loaded]() -> std::optional<protocol::RunnerLoad> {
    protocol::RunnerLoad l;
    l.loaded = loaded.load();
    l.reason = "CPU at 97%";
    return l;
  };
  h.Build();
  protocol::Job job = h.Job("job_w", "echo");
  // The job ends while the machine is free, so the later load can affect the delivery command
  // alone.
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_w", "done"));

  // A delivery command never waits.
  loaded = true;
  protocol::JobCommand publish;
  publish.kind = CommandKind::kPublish;
  h.Send(job, publish, "c3");
  // Two events are the start and the close. Whether publishing worked does not matter here; a
  // command held back would have left neither.
  ASSERT_TRUE(h.WaitFor("job_w", [](const auto& ev) { return Count(ev, "delivery") == 2; }));
}

// --- before review -------------------------------------------------------------

TEST(BeforeReview, PromptStepsComeFirstAndTheBaseIsMergedWhenTheCommandComesBack) {
  Delivery d;
  d.git->readings = {Reading("OPEN", false, "passing")};
  d.edit = [](localconfig::Config& cfg) {
    // Both steps are configured, and one of them needs an agent turn, so the ready command has to
    // be split around that turn.
    cfg.repo_settings["app"].review_steps = {"self_review", "update_base"};
    cfg.repo_settings["app"].base_branch = "main";
  };
  d.Build();
  d.h.StartJob(d.job);
  d.h.gate().Release();
  ASSERT_TRUE(d.h.WaitStatus(d.job.id, "done"));
  // Given in advance, so the review turn can end as soon as it begins and the command comes back
  // without further help.
  d.h.gate().Release();  // the self-review turn
  EXPECT_THAT(d.Command(Cmd(CommandKind::kReady)),
              ElementsAre("delivery:ready:started", "log:the project's pipeline asks the agent: self-review",
                          "delivery:ready:done"));
  // The base is not touched before the agent has answered, so the merge takes in whatever the
  // review turn changed.
  EXPECT_EQ(d.git->Count("merge-base"), 0u);
  ASSERT_TRUE(d.h.gate().WaitTurns(2));
  EXPECT_THAT(d.h.gate().Prompts()[1], HasSubstr("main"));
  // After the turn the command comes back: no second review, the base is
  // merged, and the request is marked ready once.
  ASSERT_TRUE(d.h.WaitFor(d.job.id, [](const auto& events) {
    // The first "done" closes the pass that asked for the review; the second one closes the
    // resumed command.
    return std::ranges::count_if(events, [](const auto& e) { return Line(e) == "delivery:ready:done"; }) == 2;
  }));
  // The job's own prompt and the review prompt. A third would mean that the resumed command had
  // asked for the review again.
  EXPECT_EQ(d.h.gate().Prompts().size(), 2u);
  EXPECT_EQ(d.git->Count("merge-base"), 1u);
  EXPECT_EQ(d.git->Count("ready "), 1u);
}

// Keeps the log lines and drops the rest, since the explanation of the distance is what the next
// test reads.
struct LogEmitter : workers::Emitter {
  void Assistant(const std::string&) override {}
  void Log(const std::string& text) override { logs.push_back(text); }
  void Tool(const std::string&, const std::string&) override {}
  std::vector<std::string> logs;
};

TEST(BeforeReview, TooFarBehindCountsAgainstOriginsBase) {
  using workspace::testrepo::MustGit;
  workspace::testrepo::TestRepo repo;
  repo.AddOrigin();
  const std::string worktree = (repo.home.tmp.path() / "wt").string();
  // The worktree's branch starts at main before the commits below are made, so each of them puts
  // it one further behind.
  MustGit(repo.repo, {"worktree", "add", "-q", "-b", "agent/job_1", worktree, "main"});
  for (int i = 0; i < 21; ++i) repo.Commit(repo.repo, "log.txt", std::to_string(i), fmt::format("c{}", i));
  // The count is taken against origin's main, so the 21 commits matter once they are pushed.
  MustGit(repo.repo, {"push", "-q", "origin", "main"});

  LogEmitter emit;
  // The limit is still allowed: 21 behind with 21 permitted is not too far.
  EXPECT_FALSE(TooFarBehind(base::Background(), worktree, "main", 21, emit));
  // A limit of 0 means that no distance is too far, not that none is permitted.
  EXPECT_FALSE(TooFarBehind(base::Background(), worktree, "main", 0, emit));
  EXPECT_FALSE(TooFarBehind(base::Background(), worktree, "", 5, emit));
  // A base that cannot be found gives no count, and that is treated as not too far rather than as
  // an error.
  EXPECT_FALSE(TooFarBehind(base::Background(), worktree, "missing", 5, emit));
  // None of the four negative answers explains itself; a line appears when an update is called
  // for.
  EXPECT_TRUE(emit.logs.empty());
  // One less than the distance is enough to tip it: 21 is more than 20, and the log names both
  // numbers.
  EXPECT_TRUE(TooFarBehind(base::Background(), worktree, "main", 20, emit));
  EXPECT_THAT(emit.logs, ElementsAre("the branch is 21 commits behind main (the project allows 20), so it is brought "
                                     "up to date first"));
}

}  // namespace
}  // namespace vorn::delivery
