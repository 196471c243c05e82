// The project note and the journal readers behind it, and the choice of a
// turn's title.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/runner/executor/facts.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/script_worker_test.h"
#include "internal/runner/executor/titles.h"

namespace vorn::executor {
namespace {

using ::testing::ElementsAre;

// The payload is stored as given, without a check that it is JSON, so a test can pass "broken" to
// see how a reader treats an event it cannot decode.
protocol::JobEvent Ev(std::string_view type, std::string payload) {
  protocol::JobEvent e;
  e.job_id = "job_n";
  e.type = protocol::EventType(std::string(type));
  e.payload.bytes = std::move(payload);
  return e;
}

// Answers the two git questions from fields the test sets, and hands the text rules to
// PlainPublishing so that titles and note files are read by real code.
class FakePublishing final : public Publishing {
 public:
  base::Result<workers::ProjectState> BaseStatus(const base::Context&, const std::string&, const std::string&,
                                                 const std::string& base_branch) const override {
    // An unset state is the failing case. A state that is set but has an empty trunk_commit
    // succeeds here, and is turned down later by ProjectNote's own check.
    if (!state) return base::Failf("no trunk");
    workers::ProjectState s = *state;
    // The trunk name comes from the configured base branch, or "main" without one, whatever the
    // test put in state. Expected texts must therefore be built with the trunk set to "main".
    s.trunk = base_branch.empty() ? "main" : base_branch;
    return s;
  }
  base::Result<PublishTarget> Target(const localconfig::Config&, const std::string&, const protocol::Job& job,
                                     const std::vector<protocol::JobEvent>&) const override {
    if (!publishable) return base::Failf("no origin");
    // For job_n this gives "agent/job_n". The pr and merged events in the test name the same
    // branch, which is what ties them to this job's delivery facts.
    return PublishTarget{"agent/" + job.id, true};
  }
  std::string PromptTitle(std::string_view p) const override { return plain.PromptTitle(p); }
  std::string CommitSubject(std::string_view r) const override { return plain.CommitSubject(r); }
  NoteText Summary(std::string_view n) const override { return plain.Summary(n); }

  std::optional<workers::ProjectState> state;
  bool publishable = true;
  PlainPublishing plain;
};

// A state ProjectNote accepts, since trunk_commit is not empty. The trunk name is left out because
// BaseStatus fills it in.
workers::ProjectState Trunk() {
  workers::ProjectState s;
  s.trunk_commit = "abc1234";
  s.trunk_subject = "Last change";
  s.fetched = true;
  return s;
}

// Expected texts are put together from the same workers functions the engine calls, so the test
// fixes which parts appear, in which order and from which facts, but not their wording.
TEST(ProjectNote, PartsGivenByWhatCanBeRead) {
  Harness h;
  auto publishing = std::make_shared<FakePublishing>();
  h.publishing = publishing;
  base::FakeClock clock;
  // The project part depends on the current time. Engine and expected text read the same fake
  // clock, which is not advanced, so both are built for the same moment.
  h.clock = &clock;
  h.Build();
  const std::string worktree = h.home() + "/wt";
  std::filesystem::create_directories(worktree + "/.vorn");
  protocol::Job job = h.Job("job_n");
  const auto ctx = base::Background();
  const std::string project = workers::ProjectNote([] {
    workers::ProjectState s = Trunk();
    s.trunk = "main";
    return s;
  }(), clock.Now());

  // No trunk, no commit, or no project: nothing at all.
  EXPECT_EQ(h.engine().ProjectNote(ctx, worktree, true, job), "");
  // BaseStatus now succeeds, but with an empty trunk_commit, which reaches the second half of the
  // check in ProjectNote.
  publishing->state = workers::ProjectState{};
  EXPECT_EQ(h.engine().ProjectNote(ctx, worktree, true, job), "");
  publishing->state = Trunk();
  // The state stays valid here, so the empty note can only come from the repo name, which is
  // resolved before the base status is asked for.
  protocol::Job gone = job;
  gone.repo = "gone";
  EXPECT_EQ(h.engine().ProjectNote(ctx, worktree, true, gone), "");

  // Not publishable: the project part, and the summary part on a later turn
  // while .vorn/PR.md has no title.
  publishing->publishable = false;
  // PR.md does not exist yet, so SummaryNote is called on the first turn too. The expectation
  // shows that it adds nothing for an empty description on a first turn.
  EXPECT_EQ(h.engine().ProjectNote(ctx, worktree, true, job), project);
  EXPECT_EQ(h.engine().ProjectNote(ctx, worktree, false, job), project + workers::SummaryNote("", true));

  // Publishable: the delivery part from the journal's facts.
  publishing->publishable = true;
  // The branch field "current" stays empty in the expectation, because the worktree is a plain
  // directory in which no repository was created.
  workers::DeliveryState facts;
  facts.branch = "agent/job_n";
  facts.push = true;
  EXPECT_EQ(h.engine().ProjectNote(ctx, worktree, true, job), project + workers::DeliveryNote(facts));

  // With a title in PR.md the summary part is left out, until the branch
  // was merged.
  ASSERT_TRUE(base::WriteFileInPlace(worktree + "/.vorn/PR.md", "# Add the thing.\n\nBody"));
  facts.later_turn = true;
  // The file's subject reads "Add the thing", which is not empty, and nothing is merged yet, so
  // neither reason for the summary part holds.
  EXPECT_EQ(h.engine().ProjectNote(ctx, worktree, false, job), project + workers::DeliveryNote(facts));
  // The journal is read anew for each note, so events appended now show up in the next call. The
  // number 42 expected below comes from the end of this URL.
  ASSERT_TRUE(h.journal().Append(Ev("pr", R"({"url":"https://x/o/r/pull/42","branch":"agent/job_n","opened":true})")));
  ASSERT_TRUE(h.journal().Append(Ev("merged", R"({"method":"squash","base":"main","local_updated":false,"branch":"agent/job_n"})")));
  facts.pr_url = "https://x/o/r/pull/42";
  facts.pr_number = "42";
  facts.merged = true;
  // PR.md still has its title. It is the merged flag alone that brings the summary part back,
  // placed after the delivery part.
  EXPECT_EQ(h.engine().ProjectNote(ctx, worktree, false, job),
            project + workers::DeliveryNote(facts) + workers::SummaryNote("", true));
}

// Runs two turns through the engine and looks at the project text the worker received, so it also
// covers the way from ProjectNote to the turn.
TEST(ProjectNote, OverridesOnTheFirstTurnOnlyAndTheTurnCarriesIt) {
  Harness h;
  auto publishing = std::make_shared<FakePublishing>();
  publishing->state = Trunk();
  publishing->publishable = false;
  h.publishing = publishing;
  auto w = std::make_shared<ScriptWorker>();
  h.workers = {w};
  h.Build();
  protocol::PipelineSpec spec;
  // The surrounding spaces check the trimming: the expected text below has "Never push." directly
  // between the line break and the bracket.
  spec.conventions.overrides = "  Never push.  ";
  spec.conventions.description = "Use bullets.";
  protocol::PluginManifest plugin;
  plugin.name = "house-rules";
  plugin.version = "1.0.0";
  plugin.extensions.vorn.pipeline = spec;
  // The configuration can be replaced after Build because ProjectNote asks for it on each call.
  h.engine().SetConfig(h.engine().Config().WithPipeline("app", plugin));

  protocol::Job job = h.Job("job_o", "script", "go");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_o", "done"));
  h.Send(job, Harness::Message("more", "m1"), "c1");
  // The first turn already left the job "done", so waiting for that status alone could end before
  // the second turn has run. Two "done" entries prove that both finished.
  ASSERT_TRUE(h.WaitFor("job_o", [](const auto& ev) { return Count(ev, "status:done") == 2; }));
  const std::string overrides =
      "[This project's own instructions for agents conflict with how Vorn runs it; in this chat the following "
      "holds instead:\nNever push.]\n\n";
  const auto turns = w->Turns();
  // Only the ending is compared, since this test sets no fake clock for the project part. It also
  // fixes the order: the summary part first, the overrides last.
  EXPECT_TRUE(turns[0].project.ends_with(workers::SummaryNote("Use bullets.", false) + overrides)) << turns[0].project;
  // The text ends with the summary part, so no overrides follow it on the second turn.
  EXPECT_TRUE(turns[1].project.ends_with(workers::SummaryNote("Use bullets.", true))) << turns[1].project;
}

// Covers what the journal readers make of events that are newer, belong to another branch or
// cannot be decoded.
TEST(DeliveryFacts, FromTheNewestEvents) {
  const std::vector<protocol::JobEvent> other = {
      Ev("pr", R"({"url":"https://x/pull/1","branch":"agent/a","opened":true})"),
      Ev("pr", R"({"url":"https://x/pull/2","branch":"agent/b","opened":true})"),
  };
  // The newest pr event is for agent/b. The older one for agent/a is not used in its place, so the
  // URL stays empty although pull/1 once matched.
  workers::DeliveryState facts = DeliveryOf("agent/a", "agent/a", other);
  EXPECT_EQ(facts.pr_url, "");
  EXPECT_EQ(facts.current, "agent/a");

  const std::vector<protocol::JobEvent> compare = {
      Ev("pr", R"({"url":"https://x/compare/a","branch":"agent/a","opened":true,"draft":true})")};
  // A compare page is kept as the URL, but it has no pull request number to read.
  facts = DeliveryOf("agent/a", "", compare);
  EXPECT_EQ(facts.pr_url, "https://x/compare/a");
  EXPECT_EQ(facts.pr_number, "");
  EXPECT_TRUE(facts.draft);
  EXPECT_FALSE(facts.merged);

  const auto held = Ev("log", R"({"text":"not published: your local main is ahead"})");
  EXPECT_TRUE(PublishHeld({held}));
  // A pr event after the "not published" log entry ends the hold, so the order of events matters.
  EXPECT_FALSE(PublishHeld({held, other[0]}));
  EXPECT_FALSE(PublishHeld({Ev("log", "broken"), Ev("log", R"({"text":"other"})")}));
  // An undecodable newest event counts as no pull request; the readable one before it is not used
  // instead. MergedBranch below treats its events the same way.
  EXPECT_FALSE(LatestPR({other[0], Ev("pr", "broken")}).second);
  EXPECT_EQ(MergedBranch({Ev("merged", R"({"branch":"b"})"), Ev("merged", "broken")}), "");
}

// Checks which candidate becomes a turn's title, and which replies are too empty or too special to
// serve as one.
TEST(Titles, ChoiceAndCleaning) {
  PlainPublishing p;
  EXPECT_EQ(CleanTurnReplyTitle(p, "Done."), "");
  EXPECT_EQ(CleanTurnReplyTitle(p, "QUESTION: which one?\naction: merge"), "");
  EXPECT_EQ(CleanTurnReplyTitle(p, "You said: hi"), "");
  EXPECT_EQ(CleanTurnReplyTitle(p, "Added the flag. It works.\n<next-prompt>ship it"), "Added the flag");
  // First turn: session, pull request, reply, prompt; follow-up: reply,
  // prompt, pull request, session.
  EXPECT_EQ(TurnTitle(p, " Session ", "prompt", "Reply.", "PR title", false), "Session");
  EXPECT_EQ(TurnTitle(p, "", "prompt", "Reply.", " PR title ", false), "PR title");
  EXPECT_EQ(TurnTitle(p, "Session", "prompt", "Reply.", "PR title", true), "Reply");
  // "Done." is cleaned to nothing, so the follow-up order moves on from the reply to the prompt.
  EXPECT_EQ(TurnTitle(p, "Session", "prompt", "Done.", "PR title", true), "prompt");
  EXPECT_EQ(TurnTitle(p, "", "", "Done.", "", true), "");

  Launch queued;
  // The expected "second" is the last entry that is neither blank nor a browser message: "  " and
  // "open the site" are passed over, and "first" is older.
  queued.queued = {QueuedMessage{.text = "first"}, QueuedMessage{.text = "second"},
                   QueuedMessage{.text = "open the site", .browser = true}, QueuedMessage{.text = "  "}};
  EXPECT_EQ(TurnPromptText(queued), "second");
  Launch silent;
  silent.prompt = "x";
  silent.silent = true;
  EXPECT_EQ(TurnPromptText(silent), "");

  // Unlike the pull request readers, this one passes over broken and empty titles and goes back to
  // the last usable one, "A".
  EXPECT_EQ(LatestReportedTitle({Ev("title", R"({"title":"A"})"), Ev("title", "broken"), Ev("title", R"({"title":""})")},
                                "fallback"),
            "A");
  EXPECT_EQ(LatestReportedTitle({}, "fallback"), "fallback");
}

TEST(Titles, PlainTexts) {
  PlainPublishing p;
  EXPECT_EQ(p.PromptTitle("\n  fix the login page  \nmore"), "fix the login page");
  // The first 60 characters contain no space, so the cut falls inside the word. The ellipsis comes
  // on top of the 60.
  EXPECT_EQ(p.PromptTitle(std::string(70, 'a') + " b"), std::string(60, 'a') + "…");
  // The heading is skipped. The dot inside "1.2" is not followed by a space and so ends no
  // sentence; the one after it does, and is then dropped.
  EXPECT_EQ(p.CommitSubject("## Heading\nBumped to release 1.2. Then more"), "Bumped to release 1.2");
  EXPECT_EQ(p.Summary("\r\n# Title here.\r\n\r\nThe body.\n"), (NoteText{"Title here", "The body."}));
}

}  // namespace
}  // namespace vorn::executor
