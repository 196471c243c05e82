// The pure rules of the delivery commands: when a pull-request reading is a
// change worth a "pr" event, how a delivery run closes its announcement, the
// conflict texts, the CI commands a project runs on the machine.
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/runner/delivery/conflicts.h"
#include "internal/runner/delivery/delivery_runs.h"
#include "internal/runner/delivery/machine_checks.h"
#include "internal/runner/delivery/pr_state.h"
#include "internal/runner/executor/events.h"

namespace vorn::delivery {

using namespace executor;  // NOLINT: the engine this pipeline runs in

namespace {

// Builds an event as the engine would, with a fixed job id and sequence number 1. Events in one
// journal below therefore share that number, and a reader that wants the newest one has to go by
// position.
template <class T>
protocol::JobEvent Event(std::string_view type, const T& payload) {
  return RecordEvent("job_1", 1, protocol::EventType(type), payload);
}

// The type is right, but the payload is a lone opening brace, so decoding it as JSON fails. It
// stands for an event whose record was cut off.
protocol::JobEvent Torn(std::string_view type) {
  protocol::JobEvent event;
  event.type = protocol::EventType(type);
  event.payload.bytes = "{";
  return event;
}

// Sets the address, the branch and the opened mark and leaves ci, draft, conflicts and
// failed_checks at their defaults. Each test then adds just the field it is about.
protocol::PRPayload Open(std::string url = "https://github.com/o/r/pull/1") {
  protocol::PRPayload pr;
  pr.url = std::move(url);
  pr.branch = "agent/job_1";
  pr.opened = true;
  return pr;
}

TEST(PRStateChanged, ComparesWhatTheCardShowsAndNothingElse) {
  protocol::PRPayload pending = Open();
  pending.ci = "pending";
  // The earlier event has ci "pending", so a candidate with "passing" differs from it, while an
  // untouched copy does not.
  const std::vector<protocol::JobEvent> journal = {Event(protocol::kEventPR, pending)};
  struct Case {
    std::string name;
    std::function<void(protocol::PRPayload&)> change;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"same reading", [](auto&) {}, false},
      {"other branch, auto-merge mark", [](auto& p) { p.branch = "agent/x", p.auto_merge = true; }, false},
      {"CI passes", [](auto& p) { p.ci = "passing"; }, true},
      {"a failing check", [](auto& p) { p.failed_checks = {"build"}; }, true},
      {"turned draft", [](auto& p) { p.draft = true; }, true},
      {"conflicts", [](auto& p) { p.conflicts = true; }, true},
      {"new address", [](auto& p) { p.url = "https://github.com/o/r/pull/2"; }, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the recorded payload, so one case's change cannot leak
    // into the next and the expected result depends on a single edit.
    protocol::PRPayload candidate = pending;
    c.change(candidate);
    EXPECT_EQ(PRStateChanged(journal, candidate), c.changed) << c.name;
  }

  // The list of failed checks is compared in order: build, lint against lint, build counts as a
  // change although both name the same two checks.
  protocol::PRPayload failing = Open();
  failing.failed_checks = {"build", "lint"};
  const std::vector<protocol::JobEvent> two = {Event(protocol::kEventPR, failing)};
  protocol::PRPayload reordered = failing;
  reordered.failed_checks = {"lint", "build"};
  EXPECT_TRUE(PRStateChanged(two, reordered));
}

TEST(PRStateChanged, WithoutAReadableEarlierEventOnlyConflictsOrCICount) {
  const protocol::JobEvent torn = Torn(protocol::kEventPR);
  // An empty journal and one whose sole "pr" event cannot be read must give the same answers, so
  // both go through the same expectations.
  for (const std::vector<protocol::JobEvent>& journal : {std::vector<protocol::JobEvent>{}, {torn}}) {
    // With nothing to compare against, an open request without CI state or conflicts is not worth
    // an event.
    EXPECT_FALSE(PRStateChanged(journal, Open()));
    protocol::PRPayload ci = Open();
    ci.ci = "failing";
    EXPECT_TRUE(PRStateChanged(journal, ci));
    protocol::PRPayload conflicts = Open();
    conflicts.conflicts = true;
    EXPECT_TRUE(PRStateChanged(journal, conflicts));
  }
}

TEST(OpenPRPayload, TakesTheReadingAndTheRequestsBranch) {
  publish::PRStatus reading;
  reading.state = "OPEN";
  reading.url = "https://github.com/o/r/pull/7";
  reading.base = "develop";
  reading.draft = true;
  reading.ci = "failing";
  // Each failed check carries three values, and just the first, its name, reaches failed_checks.
  // The base "develop" and the absence of conflicts leave no trace in the JSON either.
  reading.failed = {{"ci / build", "u1", "1"}, {"lint", "u2", ""}};
  const protocol::PRPayload pr = OpenPRPayload(reading, "agent/job_7");
  EXPECT_EQ(*base::ToJSON(pr),
            R"({"url":"https://github.com/o/r/pull/7","branch":"agent/job_7","opened":true,"draft":true,)"
            R"("ci":"failing","failed_checks":["ci / build","lint"]})");
}

TEST(DeliveryEnd, ACancellationClosesAsDoneWithoutText) {
  const base::Status ok;
  const base::Status failed = base::Failf("ready for review: boom");
  // The cancellation is wrapped in another error on purpose: the stage must be found by looking
  // through the wrapping, not by comparing the outermost error.
  const base::Status stopped = base::Fail(base::Wrap(base::Canceled(), "merge"));
  EXPECT_EQ(DeliveryEndStage(ok), "done");
  EXPECT_EQ(DeliveryEndText(ok), "");
  EXPECT_EQ(DeliveryEndStage(failed), "failed");
  EXPECT_EQ(DeliveryEndText(failed), "ready for review: boom");
  EXPECT_EQ(DeliveryEndStage(stopped), "done");
  EXPECT_EQ(DeliveryEndText(stopped), "");
}

TEST(ConflictTexts, ThePromptListsEveryPathAndTheNoteCountsThem) {
  EXPECT_EQ(ConflictPrompt("main", {"a.go", "b/c.go"}),
            "Merging origin/main into this branch stopped on conflicts in:\n- a.go\n- b/c.go\n\nResolve them: keep "
            "the intent of both sides, change nothing unrelated, and remove every conflict marker. Then run the "
            "project's checks, and finish the merge with `git add` and `git commit --no-edit`. If a conflict needs a "
            "decision only I can make, stop and ask me instead of guessing.");
  // An agent that can only edit files is told what it can do, and which
  // conflicts it cannot settle.
  EXPECT_EQ(EditsConflictPrompt("main", {{.path = "a.go"}}),
            "Merging origin/main into this branch stopped on conflicts in:\n- a.go\n\nResolve them by editing the "
            "files: keep the intent of both sides, change nothing unrelated, and remove every conflict marker. You "
            "cannot run git here, and need not: leave every conflicted file resolved, and the merge is committed for "
            "you when your turn ends.\n\nIf a conflict needs a decision only I can make, stop and ask me instead of "
            "guessing.");
  // One path of each shape. The first list names all four, while the second leaves out a.go,
  // because an ordinary content conflict can be settled by editing. The two deletions read alike
  // except for which side, dev or this branch, did the deleting.
  EXPECT_EQ(EditsConflictPrompt("dev", {{.path = "a.go"},
                                        {.path = "gone.go", .shape = ConflictShape::kDeletedOnBase},
                                        {.path = "kept.go", .shape = ConflictShape::kDeletedHere},
                                        {.path = "logo.png", .shape = ConflictShape::kBinary}}),
            "Merging origin/dev into this branch stopped on conflicts in:\n- a.go\n- gone.go\n- kept.go\n- "
            "logo.png\n\nResolve them by editing the files: keep the intent of both sides, change nothing unrelated, "
            "and remove every conflict marker. You cannot run git here, and need not: leave every conflicted file "
            "resolved, and the merge is committed for you when your turn ends.\n\nYou can write files, but not delete "
            "one or write a binary one, so some of these conflicts you cannot settle:\n- gone.go was deleted on dev "
            "and changed on this branch: to keep it, write the version to keep; you cannot keep the deletion.\n- "
            "kept.go was deleted on this branch and changed on dev: to keep it, write the version to keep; you cannot "
            "keep the deletion.\n- logo.png is a binary file (or a link) changed on both sides: you cannot settle "
            "it.\nLeave each conflict you cannot settle as it is, and say in your reply which side it should take; I "
            "settle those.\n\nIf a conflict needs a decision only I can make, stop and ask me instead of guessing.");
  // One path gives "1 file" and three give "3 files". The flag adds the half sentence about the
  // merge that follows the agent's turn.
  EXPECT_EQ(ResolvingNote("main", {"a.go"}, false),
            "This branch conflicts with main in 1 file. The agent is resolving them.");
  EXPECT_EQ(ResolvingNote("dev", {"a", "b", "c"}, true),
            "This branch conflicts with dev in 3 files. The agent is resolving them; the pull request merges when it "
            "is done.");
  // Without a merge to resume there is no command at all, rather than an empty one; with it, the
  // command is a plain merge.
  EXPECT_FALSE(MergeAfter(false).has_value());
  ASSERT_TRUE(MergeAfter(true).has_value());
  EXPECT_EQ(*MergeAfter(true), protocol::JobCommand{.kind = protocol::CommandKind::kMerge});
}

TEST(MergedBase, TheNewestReadableMerge) {
  protocol::MergedPayload old{.method = "pr", .base = "main", .branch = "agent/a"};
  protocol::MergedPayload newer{.method = "local", .base = "release", .branch = "agent/a-2"};
  // A newest event that cannot be read is passed over in favour of the readable one before it, so
  // old followed by torn still gives "main". No merge at all gives an empty base.
  const protocol::JobEvent torn = Torn(protocol::kEventMerged);
  EXPECT_EQ(MergedBase({}), "");
  EXPECT_EQ(MergedBase({Event(protocol::kEventMerged, old), Event(protocol::kEventMerged, newer)}), "release");
  EXPECT_EQ(MergedBase({Event(protocol::kEventMerged, old), torn}), "main");
}

TEST(MachineCICommands, ProjectListThenAMakefileTargetThenNothing) {
  struct Case {
    std::vector<std::string> project;
    std::string makefile;
    std::vector<std::string> want;
  };
  // A target is the word ci at the very start of a line, then optional blanks and a colon. "ci :=
  // yes" and "ci:= yes" assign a variable, " ci:" is indented and "cinema:" merely begins with the
  // same letters, so none of them counts. A list from the project wins even when the Makefile has
  // a ci target.
  const std::vector<Case> cases = {
      {{}, "build:\n\tgo build\nci: build lint\n\tgo test\n", {"make ci"}},
      {{}, "ci:\n\ttrue\n", {"make ci"}},
      {{}, "ci\t :\n", {"make ci"}},
      {{}, "ci := yes\nall:\n", {}},
      {{}, "ci:= yes\n", {}},
      {{}, " ci:\n\tindented is no target\ncinema:\n", {}},
      {{}, "", {}},
      {{"npm test", "npm run lint"}, "ci:\n", {"npm test", "npm run lint"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MachineCICommands(c.project, c.makefile), c.want) << c.makefile;
}

TEST(OutputTail, TheFirstFailedOutputThatSaysSomethingCutToItsLastBytes) {
  // The failed check printed nothing but blanks and a line break, and the other one passed, so
  // there is no output worth showing and no ellipsis either.
  checks::Report quiet{{{"a", false, "  \n"}, {"b", true, ""}}};
  EXPECT_EQ(OutputTail(quiet), "");
  const std::string long_output(1000, 'x');
  // The first failure is silent and is skipped, and the third is not reached. The second has 1000
  // x and 2000 y, and its last 1500 bytes are all y, so no x survives the cut.
  checks::Report loud{{{"a", false, ""}, {"b", false, long_output + std::string(2000, 'y')}, {"c", false, "zzz"}}};
  EXPECT_EQ(OutputTail(loud), "\n\n…" + std::string(1500, 'y'));
}

}  // namespace
}  // namespace vorn::delivery
