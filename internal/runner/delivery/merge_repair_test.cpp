// Merging and repair through the engine over a temporary home, with a
// scripted git layer: merge when CI passes (also across a restart), CI
// repair and the automatic fixes with their limit, merge failures and their
// retries, the post-merge clean-up timers, the idle sweep and the
// pull-request watch; and the pure decisions behind them as tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/runner/delivery/auto_fix.h"
#include "internal/runner/delivery/auto_merge.h"
#include "internal/runner/delivery/ci_repair.h"
#include "internal/runner/delivery/delivery_fakes_test.h"
#include "internal/runner/delivery/idle_sweep.h"
#include "internal/runner/delivery/merge_retry.h"
#include "internal/runner/delivery/post_merge.h"
#include "internal/runner/delivery/pr_watch.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/joblock/joblock.h"
#include "internal/runner/workspace/interfaces.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

using protocol::CommandKind;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kJob = "job_1";
const std::string kBranch = "agent/job_1";
const std::string kURL(FakeGit::kURL);
const std::string kPR = "pr:" + kURL;
const std::string kMerged = "merged:pr:main:" + kBranch;

std::string Line(const protocol::JobEvent& e) { return EventLine(e); }

publish::PRStatus Reading(std::string state, std::string ci = "", bool draft = false) {
  publish::PRStatus s;
  s.state = std::move(state);
  s.url = kURL;
  s.base = "main";
  s.ci = std::move(ci);
  s.draft = draft;
  s.mergeable = "MERGEABLE";
  s.merge_state = "CLEAN";
  return s;
}

publish::PRStatus Failing() {
  publish::PRStatus s = Reading("OPEN", "failing");
  s.failed = {{"build", "https://gh/checks/1", "11"}, {"lint", "", ""}};
  return s;
}

protocol::JobCommand Cmd(CommandKind kind) {
  protocol::JobCommand c;
  c.kind = kind;
  return c;
}

// Failed logs as the scripted reader hands them out.
class FakeCI final : public publish::CILogReader {
 public:
  base::Result<std::string> logs = std::string("build: exit 1");
  base::Result<std::string> FailedLogs(const base::Context&, const publish::Request&,
                                       const std::vector<publish::FailedCheck>&) const override {
    return logs;
  }
};

// A worktree store whose job folders hold a ".git" file and can be removed.
class SweepSpaces final : public workspace::Workspaces, public workspace::ExistingFolders, public workspace::Remover {
 public:
  explicit SweepSpaces(std::string root) : root_(std::move(root)) {}
  base::Result<std::string> Prepare(const std::string&, const std::string& job_id) const override {
    const std::string dir = root_ + "/" + job_id;
    VORN_RETURN_IF_ERROR(base::MkdirAll(dir));
    VORN_RETURN_IF_ERROR(base::WriteFileInPlace(dir + "/.git", "gitdir: elsewhere\n"));
    return dir;
  }
  workspace::ExistingFolder Existing(const std::string& job_id) const override {
    const std::string dir = root_ + "/" + job_id;
    return {dir, std::filesystem::exists(dir + "/.git")};
  }
  base::Status Remove(const std::string&, const std::string& job_id) const override {
    std::filesystem::remove_all(root_ + "/" + job_id);
    return base::Ok();
  }

 private:
  std::string root_;
};

// The engine with the scripted git layer, a CI log reader and the sweep's
// store; commands of one job and the journal lines each one added.
class Fixture {
 public:
  explicit Fixture(std::string cli = "echo") : job(h.Job(kJob, cli)) {
    h.timings.merge_recheck = std::chrono::milliseconds(1);
    h.spaces = std::make_shared<SweepSpaces>(h.spaces_dir());
    h.with_options = [this](Options& o) {
      git->Into(o, git);
      o.ci = ci;
      o.checks = checks;
      o.has_local_work = [this](const base::Context&, const std::string&) { return local_work; };
      edit(o.config);
    };
  }

  // Sends the command and waits for the closing "delivery" event of its
  // action (for a sync: until the job is idle again after its calls).
  std::vector<std::string> Command(const protocol::JobCommand& command) {
    const std::optional<std::string> action = protocol::DeliveryActionOf(command.kind);
    // A sync is let go while the job is busy, and the run before it may still
    // be ending after its closing event.
    if (!action) {
      EXPECT_TRUE(h.WaitFor(kJob, [&](const auto&) { return !h.engine().JobBusy(kJob); }));
    }
    const size_t from = h.Events(kJob).size();
    const size_t calls = git->Calls().size();
    h.Send(job, command, fmt::format("c{}", ++sent));
    EXPECT_TRUE(h.WaitFor(kJob, [&](const std::vector<protocol::JobEvent>& events) {
      if (!action) return git->Calls().size() > calls && !h.engine().JobBusy(kJob);
      for (size_t i = from; i < events.size(); ++i) {
        const std::string line = Line(events[i]);
        if (line.starts_with("delivery:" + *action + ":done") || line.starts_with("delivery:" + *action + ":failed")) {
          return true;
        }
      }
      return false;
    })) << command.kind.text();
    return Since(from);
  }
  std::vector<std::string> Since(size_t from) {
    std::vector<std::string> lines;
    const std::vector<protocol::JobEvent> events = h.Events(kJob);
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i].type != protocol::EventType::kGit && events[i].type != protocol::EventType::kTool) {
        lines.push_back(Line(events[i]));
      }
    }
    return lines;
  }
  size_t Seen() { return h.Events(kJob).size(); }
  size_t CountLines(std::string_view prefix) {
    size_t n = 0;
    for (const std::string& line : Since(0)) n += line.starts_with(prefix);
    return n;
  }
  bool WaitLine(std::string_view prefix, size_t count = 1) {
    return h.WaitFor(kJob, [&](const std::vector<protocol::JobEvent>& events) {
      size_t n = 0;
      for (const auto& e : events) n += Line(e).starts_with(prefix);
      return n >= count;
    });
  }
  // Waits until the job's actor runs nothing (a sweep input that finds it
  // busy is dropped).
  void Idle() {
    EXPECT_TRUE(h.WaitFor(kJob, [&](const auto&) { return !h.engine().JobBusy(kJob); }));
  }
  // The idle sweep's round at now + after, once the job is idle.
  void Sweep(base::Duration after) {
    Idle();
    delivery::Sweep(h.engine(), base::Background(), base::Now().Add(after));
  }
  // Starts the job with a first turn and waits for it to end.
  void Started() {
    h.StartJob(job);
    ASSERT_TRUE(h.WaitStatus(kJob, "done"));
  }

  Harness h;
  std::shared_ptr<FakeGit> git = std::make_shared<FakeGit>();
  std::shared_ptr<FakeCI> ci = std::make_shared<FakeCI>();
  std::shared_ptr<FakeChecks> checks = std::make_shared<FakeChecks>();
  std::function<void(localconfig::Config&)> edit = [](localconfig::Config&) {};
  bool local_work = false;
  protocol::Job job;
  int sent = 0;
};

void CleanMerged(localconfig::Config& cfg) {
  protocol::PluginManifest plugin{.name = "flow", .version = "1"};
  plugin.extensions.vorn.pipeline = protocol::PipelineSpec{.cleanup = protocol::PipelineCleanup{.clean_merged = true}};
  cfg.repo_settings["app"].pipeline = plugin;
}

protocol::JobEvent Event(std::string_view type, std::string payload, base::Time at = {}) {
  return protocol::JobEvent{
      .job_id = kJob, .seq = 1, .type = std::string(type), .payload = {std::move(payload)}, .at = at};
}

// --- the pure decisions ----------------------------------------------------------

TEST(PostMergeGrace, FollowsTheSectionTheMachineAndTheDisk) {
  using systemcleanup::PressureTier;
  const protocol::PipelineCleanup merged{.clean_merged = true};
  const protocol::PipelineCleanup three{.clean_merged = true, .merged_grace_minutes = 3};
  const protocol::PipelineCleanup adaptive{.adaptive_watermarks = true};
  const protocol::PipelineCleanup adaptive_short{
      .clean_merged = true, .merged_grace_minutes = 0, .adaptive_watermarks = true};
  struct Case {
    std::optional<protocol::PipelineCleanup> section;
    bool auto_cleanup;
    PressureTier pressure;
    base::Duration override_grace;
    PostMergeGrace want;
  } cases[] = {
      {std::nullopt, false, PressureTier::kCritical, {}, {}},
      {merged, false, PressureTier::kNormal, {}, {minutes(15), true}},
      {three, false, PressureTier::kNormal, {}, {minutes(3), true}},
      {std::nullopt, true, PressureTier::kNormal, {}, {minutes(15), true}},
      {adaptive, false, PressureTier::kNormal, {}, {}},
      {adaptive, false, PressureTier::kHigh, {}, {minutes(2), true}},
      {adaptive, false, PressureTier::kCritical, {}, {seconds(15), true}},
      {adaptive_short, false, PressureTier::kHigh, {}, {minutes(2), true}},
      {three, false, PressureTier::kNormal, std::chrono::milliseconds(50), {std::chrono::milliseconds(50), true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecidePostMergeGrace(c.section, c.auto_cleanup, c.pressure, c.override_grace), c.want)
        << c.pressure.text() << " " << c.auto_cleanup;
  }
}

TEST(AutoMerge, ArmedSinceTheOldestOfTheNewestArmedRun) {
  const base::Time t1 = base::Time::FromUnixNano(1'000'000'000'000'000'000);
  const base::Time t2 = t1.Add(seconds(30));
  const auto pr = [](bool armed, base::Time at) {
    return Event("pr", fmt::format(R"({{"url":"u","opened":true,"auto_merge":{}}})", armed), at);
  };
  EXPECT_EQ(AutoMergeSince({}), std::nullopt);
  EXPECT_EQ(AutoMergeSince({pr(true, t1), Event("log", R"({"text":"x"})"), pr(true, t2)}), t1);
  EXPECT_EQ(AutoMergeSince({pr(true, t1), pr(false, t2)}), std::nullopt);
  EXPECT_EQ(AutoMergeSince({pr(true, t1), pr(false, t1), pr(true, t2)}), t2);
  EXPECT_EQ(AutoMergeSince({pr(true, t1), Event("pr", "not json")}), std::nullopt);
}

TEST(AutoMerge, DecidesOnTheStatus) {
  publish::PRStatus unrun = Reading("OPEN");
  unrun.unrun = true;
  publish::PRStatus conflicting = Reading("OPEN", "passing");
  conflicting.conflicting = true;
  struct Case {
    publish::PRStatus status;
    base::Duration armed;
    AutoMergeDecision want;
  } cases[] = {
      {Reading("MERGED"), {}, {AutoMergeAction::kDisarm, ""}},
      {Reading("OPEN", "passing", true), {}, {AutoMergeAction::kDisarm, "the pull request is a draft again"}},
      {conflicting, {}, {AutoMergeAction::kDisarm, "the pull request conflicts with its base branch"}},
      {Reading("OPEN", "failing"), {}, {AutoMergeAction::kDisarm, "CI failed"}},
      {Reading("OPEN", "passing"), {}, {AutoMergeAction::kMerge, ""}},
      {Reading("OPEN", "pending"), hours(5), {AutoMergeAction::kWait, ""}},
      {Reading("OPEN"), seconds(119), {AutoMergeAction::kWait, ""}},
      {Reading("OPEN"), seconds(120), {AutoMergeAction::kMerge, ""}},
      {unrun, hours(5), {AutoMergeAction::kWait, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideAutoMerge(c.status, c.armed), c.want) << c.status.state << c.status.ci;
}

TEST(AutoFix, DecidesByStateOwnerAndCount) {
  const auto fixing = Event("reminder", R"({"kind":"fixing_ci","text":"x"})");
  const auto resolving = Event("reminder", R"({"kind":"resolving","text":"x"})");
  const auto idle = Event("reminder", R"({"kind":"idle","text":"x"})");
  const auto user = Event("user", R"({"text":"go"})");
  const auto cancelled = Event("status", R"({"status":"cancelled"})");
  const auto running = Event("status", R"({"status":"running"})");
  publish::PRStatus both = Failing();
  both.conflicting = true;
  const std::vector<std::string> all = {"resolve_conflicts", "fix_ci"};
  const std::vector<std::string> ci_only = {"fix_ci"};
  const std::vector<std::string> resolve_only = {"resolve_conflicts"};
  struct Case {
    std::string name;
    std::vector<protocol::JobEvent> events;
    std::vector<std::string> fixes;
    publish::PRStatus status;
    AutoFixDecision want;
  } cases[] = {
      {"failing", {}, all, Failing(), AutoFixDecision::kCIFailure},
      {"closed", {}, all, Reading("CLOSED", "failing"), AutoFixDecision::kNone},
      {"draft", {}, all, Reading("OPEN", "failing", true), AutoFixDecision::kNone},
      {"two fixes", {fixing, idle, resolving}, all, Failing(), AutoFixDecision::kNone},
      {"one fix", {fixing, idle}, all, Failing(), AutoFixDecision::kCIFailure},
      {"owner wrote", {fixing, fixing, user}, all, Failing(), AutoFixDecision::kCIFailure},
      {"owner stopped", {cancelled, idle}, all, Failing(), AutoFixDecision::kNone},
      {"started again", {cancelled, running}, all, Failing(), AutoFixDecision::kCIFailure},
      {"conflicts first", {}, all, both, AutoFixDecision::kResolve},
      {"conflicts, resolve off", {}, ci_only, both, AutoFixDecision::kNone},
      {"fix_ci off", {}, resolve_only, Failing(), AutoFixDecision::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideAutoFix(c.events, c.fixes, c.status), c.want) << c.name;
  EXPECT_EQ(AutoFixesSince({fixing, Event("merged", "{}"), fixing}), 1);
}

TEST(MergeFailure, DecidesByBlockerAndCounts) {
  const std::string two_rounds =
      "the branch still conflicts with its base after 2 tries; resolve it in the chat or on GitHub";
  struct Case {
    std::string blocker;
    int rounds, attempts, tries;
    MergeFailureDecision want;
  } cases[] = {
      {"none", 0, 1, 0, {MergeStep::kGiveUp, ""}},
      {"none", 0, 1, 1, {MergeStep::kRetry, ""}},
      {"none", 0, 4, 1, {MergeStep::kGiveUp, ""}},
      {"conflict", 1, 3, 0, {MergeStep::kResolve, ""}},
      {"behind",
       0,
       4,
       0,
       {MergeStep::kGiveUp, "stopped after 4 merge attempts; merge it on GitHub or try again later"}},
      {"conflict", 2, 1, 0, {MergeStep::kGiveUp, two_rounds}},
      {"behind",
       2,
       1,
       0,
       {MergeStep::kGiveUp, "the branch is still behind its base after 2 tries; resolve it in the chat or on GitHub"}},
      {"blocked",
       0,
       1,
       0,
       {MergeStep::kGiveUp,
        "GitHub blocks this merge (branch protection: required reviews or checks, or a draft); merge it on GitHub "
        "once they pass"}},
      {"pending", 0, 1, 2, {MergeStep::kWait, ""}},
      {"pending",
       0,
       1,
       3,
       {MergeStep::kGiveUp, "GitHub is still working out whether this pull request can merge; try again in a minute"}},
      {"other", 0, 1, 0, {MergeStep::kGiveUp, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideMergeFailure(c.blocker, c.rounds, c.attempts, c.tries), c.want) << c.blocker << c.tries;
  }
}

TEST(PRWatch, OpenUntilMergedOrClosed) {
  const auto open = Event("pr", R"({"url":"u","opened":true})");
  const auto no_url = Event("pr", R"({"url":"","opened":true})");
  const auto closed = Event("log", R"({"text":"pull request closed on GitHub without merging: u"})");
  EXPECT_TRUE(HasOpenPR({open, Event("diff", "{}")}));
  EXPECT_FALSE(HasOpenPR({open, Event("merged", "{}")}));
  EXPECT_FALSE(HasOpenPR({open, closed}));
  EXPECT_FALSE(HasOpenPR({no_url}));
  EXPECT_TRUE(HasOpenPR({open, Event("merged", "{}"), open}));

  PRWatchCache cache;
  int reads = 0;
  const base::Time t = base::Time::FromUnixNano(1);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(cache.OpenAt(kJob, t, [&] { return ++reads > 0; }));
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(cache.OpenAt(kJob, base::Time::FromUnixNano(2), [&] { return ++reads > 0; }));
  EXPECT_EQ(reads, 2);
}

TEST(IdleSweep, ReminderTexts) {
  EXPECT_EQ(ReminderText(hours(80), "", false, kBranch),
            "No activity for 3 days. The work on agent/job_1 is not merged yet.");
  EXPECT_EQ(
      ReminderText(hours(100), "OPEN", false, kBranch),
      "No activity for 4 days. The pull request for agent/job_1 is still open: merge it, close it, or keep going.");
  EXPECT_EQ(ReminderText(hours(72), "OPEN", true, kBranch),
            "No activity for 3 days, and the worktree has changes that are not on git yet.");
}

TEST(IdleSweep, ThePipelineCleanUpKeepsEveryJobWorktree) {
  EXPECT_TRUE(EngineWorktree("/w/root", "/w/root/job_1"));
  EXPECT_TRUE(EngineWorktree("/w/root/", "/w/./root/job_2/"));
  EXPECT_FALSE(EngineWorktree("/w/root", "/w/root/other"));
  EXPECT_FALSE(EngineWorktree("/w/root", "/w/root/job_1/nested"));
  EXPECT_FALSE(EngineWorktree("", "/job_1"));
}

TEST(IdleSweep, PipelineCleanUpTargetsAreTheAllowedProjectsWithASection) {
  localconfig::Config cfg;
  cfg.repos = {{"app", "/p/app"}, {"bare", "/p/bare"}, {"gone", ""}};
  CleanMerged(cfg);
  cfg.repo_settings["gone"].pipeline = cfg.repo_settings["app"].pipeline;
  const std::vector<systemcleanup::RepoTarget> targets = PipelineCleanupTargets(cfg);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].name, "app");
  EXPECT_EQ(targets[0].repo_path, "/p/app");
  EXPECT_THAT(targets[0].residue_dirs, ElementsAre("/p/app/.worktrees", "/p/app/.claude/worktrees"));
  EXPECT_TRUE(targets[0].policy.clean_merged);
}

TEST(CIRepair, PromptListsTheChecksTheirLogsAndTheProjectsWords) {
  const std::vector<publish::FailedCheck> failed = Failing().failed;
  const std::string ask =
      "\nFind the cause and fix it on this branch, running the same commands locally where you can to confirm. Do "
      "not weaken, skip or delete a check to make it pass unless the check itself is wrong. If a failure needs "
      "something only I can give (a secret, a setting on GitHub, flaky infrastructure), stop and tell me instead of "
      "guessing.";
  EXPECT_EQ(CIFixPrompt(failed, "LOGS", ""),
            "The pull request's CI checks failed on GitHub:\n- build (https://gh/checks/1)\n- lint\n"
            "\nThe output of the failed steps:\nLOGS\n" +
                ask);
  EXPECT_EQ(CIFixPrompt(failed, "", "Run make ci."),
            "The pull request's CI checks failed on GitHub:\n- build (https://gh/checks/1)\n- lint\n"
            "\nTheir logs could not be read here; use `gh run view <run> --log-failed` or the links above.\n" +
                ask + "\n\nThis project's own instructions for a CI failure:\nRun make ci.");
  EXPECT_EQ(FixingCINote(failed), "CI failed (build, lint). The agent is fixing it; its push runs CI again.");
  EXPECT_EQ(CIFixStoppedNote(failed, base::Error("step failed")),
            "CI failed (build, lint). The agent was not asked to fix it: step failed");
}

// --- merge when CI passes ------------------------------------------------------

TEST(AutoMergeRuns, PassingCIMergesAtOnceWithoutArming) {
  Fixture f;
  f.git->readings = {Reading("OPEN", "passing")};
  f.h.Build();
  const std::vector<std::string> lines = f.Command(Cmd(CommandKind::kAutoMerge));
  EXPECT_THAT(lines, Contains(kMerged));
  EXPECT_EQ(lines.back(), "delivery:auto_merge:done");
  EXPECT_EQ(f.CountLines(kPR + " ci=passing auto"), 0u);
  EXPECT_EQ(f.git->Count("merge "), 1u);
}

TEST(AutoMergeRuns, PendingCIArmsAndTheLoopMergesAfterARestart) {
  Fixture f;
  f.git->readings = {Reading("OPEN", "pending"), Reading("OPEN", "passing")};
  f.h.Build();
  EXPECT_THAT(f.Command(Cmd(CommandKind::kAutoMerge)),
              ElementsAre("delivery:auto_merge:started", kPR + " ci=pending auto", "delivery:auto_merge:done"));
  EXPECT_EQ(f.git->Count("merge "), 0u);

  f.h.Restart();
  const size_t from = f.Seen();
  WatchAutoMerges(f.h.engine(), base::Background());
  ASSERT_TRUE(f.WaitLine("delivery:merge:done"));
  EXPECT_THAT(f.Since(from), ElementsAre("delivery:merge:started", kMerged, "delivery:merge:done"));
  EXPECT_EQ(f.git->Count("merge "), 1u);
}

TEST(AutoMergeRuns, FailingCIOnASyncDisarmsWithTheLine) {
  Fixture f;
  f.git->readings = {Reading("OPEN", "pending", true), Reading("OPEN", "failing")};
  f.h.Build();
  // A draft with CI still running is armed and marked ready.
  EXPECT_THAT(f.Command(Cmd(CommandKind::kAutoMerge)), Contains(kPR + " draft ci=pending auto"));
  EXPECT_EQ(f.git->Count("ready "), 1u);
  EXPECT_THAT(f.Command(Cmd(CommandKind::kSync)),
              ElementsAre(kPR + " ci=failing", "log:Not merging when CI passes: CI failed."));
  EXPECT_FALSE(f.h.engine().watch().armed.Contains(kJob));
  // Cancelling a job that is no longer armed writes nothing.
  const size_t from = f.Seen();
  f.h.Send(f.job, Cmd(CommandKind::kCancelAutoMerge), "c-cancel");
  ASSERT_TRUE(
      f.h.WaitFor(kJob, [&](const auto&) { return f.h.PendingCommands().empty() && !f.h.engine().JobBusy(kJob); }));
  EXPECT_THAT(f.Since(from), ElementsAre());
}

TEST(AutoMergeRuns, WithoutChecksItWaits120Seconds) {
  base::FakeClock clock(base::Now());
  Fixture f;
  f.h.clock = &clock;
  f.git->readings = {Reading("OPEN")};
  f.h.Build();
  EXPECT_THAT(f.Command(Cmd(CommandKind::kAutoMerge)), Contains(kPR + " auto"));
  clock.Advance(seconds(119));
  EXPECT_THAT(f.Command(Cmd(CommandKind::kSync)), ElementsAre());
  EXPECT_TRUE(f.h.engine().watch().armed.Contains(kJob));
  clock.Advance(seconds(1));
  EXPECT_THAT(f.Command(Cmd(CommandKind::kSync)), Contains(kMerged));
  EXPECT_EQ(f.git->Count("merge "), 1u);
}

// --- CI repair and automatic fixes -------------------------------------------------

TEST(FixCIRuns, TwoFailedChecksGoToTheAgentWithTheirLogs) {
  Fixture f("gate");
  f.git->readings = {Failing()};
  f.h.Build();
  const std::vector<std::string> lines = f.Command(Cmd(CommandKind::kFixCI));
  EXPECT_THAT(lines, Contains("reminder:fixing_ci:CI failed (build, lint). The agent is fixing it; its push runs CI "
                              "again."));
  ASSERT_TRUE(f.h.gate().WaitTurns(1));
  EXPECT_THAT(f.h.gate().Prompts(), ElementsAre(HasSubstr(CIFixPrompt(Failing().failed, "build: exit 1", ""))));
  f.h.gate().Release();
}

TEST(FixCIRuns, PendingOrPassingCIIsRefused) {
  Fixture f;
  f.git->readings = {Reading("OPEN", "pending"), Reading("OPEN", "passing")};
  f.h.Build();
  EXPECT_EQ(f.Command(Cmd(CommandKind::kFixCI)).back(),
            "delivery:fix_ci:failed:CI is still running on GitHub; fix it once it has finished");
  EXPECT_EQ(f.Command(Cmd(CommandKind::kFixCI)).back(),
            "delivery:fix_ci:failed:CI is not failing on this pull request");
  EXPECT_EQ(f.CountLines("reminder:"), 0u);
}

TEST(FixCIRuns, AFailingProjectStepStopsTheRepair) {
  Fixture f;
  f.git->readings = {Failing()};
  f.checks->failing = {{"make triage", "boom"}};
  f.edit = [](localconfig::Config& cfg) {
    protocol::PluginManifest plugin{.name = "flow", .version = "1"};
    plugin.extensions.vorn.pipeline = protocol::PipelineSpec{
        .steps = std::vector<protocol::PipelineStep>{{.id = "t", .phase = "on_ci_failure", .run = "make triage"}}};
    cfg.repo_settings["app"].pipeline = plugin;
  };
  f.h.Build();
  const std::vector<std::string> lines = f.Command(Cmd(CommandKind::kFixCI));
  EXPECT_THAT(lines, Contains(HasSubstr("reminder:ci_fix_stopped:CI failed (build, lint). The agent was not asked to "
                                        "fix it: ")));
  EXPECT_EQ(lines.back(), "delivery:fix_ci:done");
  EXPECT_EQ(f.CountLines("user"), 0u);
}

TEST(AutoFixRuns, TwoRepairsThenNoneUntilTheOwnerWrites) {
  Fixture f;
  f.git->readings = {Failing()};
  f.h.Build();
  const auto sync_and_settle = [&] {
    f.Command(Cmd(CommandKind::kSync));
    // The fix turn the repair asked for runs (echo) before the next sync.
    EXPECT_TRUE(f.h.WaitFor(kJob, [&](const auto&) { return !f.h.engine().JobBusy(kJob); }));
  };
  sync_and_settle();
  ASSERT_TRUE(f.WaitLine("reminder:fixing_ci", 1));
  ASSERT_TRUE(f.h.WaitStatus(kJob, "done"));
  sync_and_settle();
  ASSERT_TRUE(f.WaitLine("reminder:fixing_ci", 2));
  ASSERT_TRUE(f.WaitLine("status", 4));
  f.Command(Cmd(CommandKind::kSync));
  EXPECT_EQ(f.CountLines("reminder:fixing_ci"), 2u);

  f.h.Send(f.job, Harness::Message("try again", "m1"), "c-m1");
  ASSERT_TRUE(f.WaitLine("status", 6));
  ASSERT_TRUE(f.h.WaitFor(kJob, [&](const auto&) { return !f.h.engine().JobBusy(kJob); }));
  f.Command(Cmd(CommandKind::kSync));
  EXPECT_TRUE(f.WaitLine("reminder:fixing_ci", 3));
}

// --- merge failures ------------------------------------------------------------

TEST(MergeRuns, APendingMergeabilityIsCheckedThreeTimesThenGivenUp) {
  Fixture f;
  publish::PRStatus unknown = Reading("OPEN", "passing");
  unknown.mergeable = "UNKNOWN";
  unknown.merge_state = "UNKNOWN";
  f.git->readings = {unknown};
  f.git->merge = base::Failf("gh: not mergeable yet");
  f.h.Build();
  const std::vector<std::string> lines = f.Command(Cmd(CommandKind::kMerge));
  const std::string checking = "delivery:merge:checking:GitHub is still checking whether the pull request can merge";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), checking), 3);
  EXPECT_EQ(lines.back(),
            "delivery:merge:failed:merge: GitHub is still working out whether this pull request can merge; try again "
            "in a minute: gh: not mergeable yet");
  EXPECT_EQ(f.git->Count("merge "), 1u);
}

TEST(MergeRuns, ConflictsGoToTheAgentAndTheAttemptsSurviveItsTurns) {
  Fixture f;
  publish::PRStatus dirty = Reading("OPEN", "passing");
  dirty.conflicting = true;
  dirty.mergeable = "CONFLICTING";
  dirty.merge_state = "DIRTY";
  f.git->readings = {dirty};
  f.git->merge = base::Failf("gh: merge conflict");
  f.git->conflicted = std::vector<std::string>{"a.txt"};
  f.h.Build();
  f.h.Send(f.job, Cmd(CommandKind::kMerge), "c-merge");
  const std::string gave_up =
      "delivery:merge:failed:merge: the branch still conflicts with its base after 2 tries; resolve it in the chat "
      "or on GitHub: gh: merge conflict";
  ASSERT_TRUE(f.WaitLine(gave_up));
  // Two resolving turns, each followed by the merge it asked for.
  EXPECT_EQ(f.git->Count("merge agent"), 3u);
  EXPECT_EQ(f.CountLines("reminder:resolving"), 2u);
}

// --- post-merge clean-up and the idle sweep --------------------------------------

TEST(PostMerge, CleanMergedRemovesTheFolderAfterTheGrace) {
  Fixture f;
  // Long enough for the merge's own run to let go of the job first: a timer
  // that finds the job busy leaves the folder to the next sweep.
  f.h.timings.post_merge_delay = std::chrono::milliseconds(1000);
  f.edit = CleanMerged;
  f.h.Build();
  f.Started();
  EXPECT_THAT(f.Command(Cmd(CommandKind::kMerge)), Contains(kMerged));
  ASSERT_TRUE(f.WaitLine("reminder:cleaned:" + CleanedText()));
  EXPECT_FALSE(std::filesystem::exists(f.h.spaces_dir() + "/" + kJob));
}

TEST(PostMerge, AMessageInTheGraceCancelsTheTimerAndASyncDoesNot) {
  Fixture f;
  f.h.timings.post_merge_delay = hours(1);
  f.edit = CleanMerged;
  f.git->readings = {Reading("MERGED")};
  f.h.Build();
  f.Started();
  EXPECT_THAT(f.Command(Cmd(CommandKind::kMerge)), Contains(kMerged));
  EXPECT_TRUE(f.h.engine().watch().timers.Due(kJob));
  f.Command(Cmd(CommandKind::kSync));
  EXPECT_TRUE(f.h.engine().watch().timers.Due(kJob));
  f.h.Send(f.job, Harness::Message("one more thing", "m1"), "c-m1");
  EXPECT_FALSE(f.h.engine().watch().timers.Due(kJob));
}

TEST(PostMerge, WithoutACleanUpSectionNoTimerIsSet) {
  Fixture f;
  f.h.Build();
  f.Started();
  EXPECT_THAT(f.Command(Cmd(CommandKind::kMerge)), Contains(kMerged));
  EXPECT_FALSE(f.h.engine().watch().timers.Due(kJob));
}

TEST(IdleSweepRuns, UnmergedWorkIdleFor72HoursGetsOneReminder) {
  Fixture f;
  f.h.Build();
  f.Started();
  f.Sweep(hours(71));
  EXPECT_EQ(f.CountLines("reminder:idle"), 0u);
  f.Sweep(hours(80));
  EXPECT_THAT(f.Since(0), Contains("reminder:idle:No activity for 3 days. The work on agent/job_1 is not merged yet."));
  f.Sweep(hours(81));
  EXPECT_EQ(f.CountLines("reminder:idle"), 1u);
}

TEST(IdleSweepRuns, MergedWorkIsRemovedAfterTheGraceUnlessItHasLocalWork) {
  Fixture f;
  f.edit = CleanMerged;
  f.h.Build();
  f.Started();
  f.h.timings.post_merge_delay = {};
  EXPECT_THAT(f.Command(Cmd(CommandKind::kMerge)), Contains(kMerged));
  f.h.engine().watch().timers.Cancel(kJob);
  // Within the grace the timer is set again for what is left of it.
  f.Sweep(minutes(10));
  ASSERT_TRUE(f.h.engine().watch().timers.Due(kJob));
  const auto left = *f.h.engine().watch().timers.Due(kJob) - std::chrono::steady_clock::now();
  EXPECT_GT(left, minutes(4));
  EXPECT_LT(left, minutes(6));
  f.h.engine().watch().timers.Cancel(kJob);
  f.local_work = true;
  f.Sweep(minutes(20));
  EXPECT_EQ(f.CountLines("reminder:cleaned"), 0u);
  f.local_work = false;
  f.Sweep(minutes(20));
  EXPECT_EQ(f.CountLines("reminder:cleaned"), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.h.spaces_dir() + "/" + kJob));
}

TEST(IdleSweepRuns, AJobOpenInATerminalIsSkipped) {
  Fixture f;
  f.h.Build();
  f.Started();
  f.Idle();  // its turn has let go of the lock
  auto release = joblock::Locks{f.h.locks_dir()}.TryLock(kJob);
  ASSERT_TRUE(release);
  f.Sweep(hours(80));
  EXPECT_TRUE(f.h.WaitLog("job is open in a terminal; skipped"));
  EXPECT_EQ(f.CountLines("reminder:"), 0u);
  (*release)();
}

// --- the pull-request watch ----------------------------------------------------

TEST(PRWatchRuns, AsksJobsWithAnOpenRequestForASync) {
  Fixture f;
  f.git->readings = {Reading("OPEN", "pending")};
  f.h.Build();
  f.Started();
  f.Idle();
  // No pull request yet: no sync (the mailbox would run it before the draft).
  const size_t before = f.git->Count("pr-status");
  WatchPullRequests(f.h.engine(), base::Background());
  f.Command(Cmd(CommandKind::kDraft));
  EXPECT_EQ(f.git->Count("pr-status"), before);

  f.Command(Cmd(CommandKind::kSync));
  const size_t reads = f.git->Count("pr-status");
  WatchPullRequests(f.h.engine(), base::Background());
  ASSERT_TRUE(f.h.WaitFor(kJob, [&](const auto&) { return f.git->Count("pr-status") > reads; }));

  // An armed job is left to merge when CI passes. (The sync above, still
  // ending, would take back an arming made before it ends.)
  f.Idle();
  f.h.engine().watch().armed.Add(kJob);
  const size_t armed_reads = f.git->Count("pr-status");
  WatchPullRequests(f.h.engine(), base::Background());
  f.Command(Cmd(CommandKind::kDraft));
  EXPECT_EQ(f.git->Count("pr-status"), armed_reads);
}

}  // namespace
}  // namespace vorn::delivery
