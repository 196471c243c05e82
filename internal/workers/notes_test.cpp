/*
 * Checks both halves of the exchange with the agent: the notes that tell it how to end a reply,
 * and the extractors that read that ending back. Short notes are compared whole, longer ones by
 * their start, end and telling fragments, so spaces and empty lines at the joins are part of what
 * is tested. Times are fixed values handed in, so results do not depend on the clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/workers/notes.h"
#include "internal/workers/trailers.h"

namespace vorn::workers {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Found = std::optional<std::string>;

// Each reply goes through all three extractors, so a marker of one kind must also leave the other
// two empty. Trailing empty lines are skipped when finding the last line, but a marker followed by
// more text does not count.
TEST(Trailers, OnlyTheLastLineCounts) {
  struct Case {
    const char* reply;
    Found question, sign_in, action;
  };
  // The markers differ in strictness. QUESTION: and SIGN-IN: must be in capitals, while "Action:
  // `OPEN_PR`." is accepted and comes back as "open_pr", without quotes and full stop. An action
  // outside the known steps, such as "deploy", is dropped; a sign-in name keeps its case and inner
  // spaces. A value that is empty once its decoration is removed counts as no marker.
  const Case cases[] = {
      {"Done.\nQUESTION:    ", {}, {}, {}},
      {"Which one?\nQUESTION: Which base?\n\n\n", "Which base?", {}, {}},
      {"QUESTION: Which base?\nI will wait.", {}, {}, {}},
      {"question: lower case?", {}, {}, {}},
      {"All done.\n  Action: `OPEN_PR`.  ", {}, {}, "open_pr"},
      {"ACTION: deploy", {}, {}, {}},
      {"ACTION:**merge**", {}, {}, "merge"},
      {"Need gcloud.\nSIGN-IN: `gcloud`.", {}, "gcloud", {}},
      {"sign-in: `gcloud`.", {}, {}, {}},
      {"SIGN-IN: ``..", {}, {}, {}},
      {"SIGN-IN: my Tool", {}, "my Tool", {}},
      {"", {}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractQuestion(c.reply), c.question) << c.reply;
    EXPECT_EQ(ExtractSignIn(c.reply), c.sign_in) << c.reply;
    EXPECT_EQ(ExtractAction(c.reply), c.action) << c.reply;
  }
}

TEST(WithImages, ListsPathsAfterTheText) {
  EXPECT_EQ(WithImages("look", {}), "look");
  EXPECT_EQ(WithImages("look", {"/a.png", "/b.jpg"}),
            "look\n\n[The user attached images; open them with your file-reading tool to see them:\n- /a.png\n- "
            "/b.jpg]");
  // A text of blanks disappears entirely, along with the empty line that would have separated it.
  EXPECT_EQ(WithImages(" \n", {"/a.png"}),
            "[The user attached images; open them with your file-reading tool to see them:\n- /a.png]");
}

TEST(FirstTurnPrompt, FreshAndResumedTurns) {
  // The preamble and the sign-in note are both set, although no turn uses both, so that each half
  // of the test can show one being left out.
  Turn t{.prompt = "Fix the bug", .preamble = "PRE ", .project = "[project]\n\n", .sign_ins = "[sign-ins]\n\n"};
  const std::string fresh = FirstTurnPrompt(t);
  EXPECT_THAT(fresh, StartsWith("You are working unattended in a dedicated git worktree for this job.\nRules:\n- "
                                "First, write your plan to .vorn/PLAN.md and keep it updated as you work.\n"));
  EXPECT_THAT(fresh, HasSubstr("Vorn never publishes the base branch or a detached HEAD: do your work on a branch "
                               "of your own."));
  EXPECT_THAT(fresh, HasSubstr("start with \"QUESTION:\" followed by the question.\n"));
  // The exact ending proves the order of sign-ins, project and task, and that the pieces supply
  // their own empty lines.
  EXPECT_THAT(fresh, EndsWith(".\n\n[sign-ins]\n\n[project]\n\nTask:\nFix the bug"));
  EXPECT_THAT(fresh, Not(HasSubstr("PRE")));
  // Counts the rules by the line starts "\n- "; searching again from at + 1 steps past the match
  // just found. The pieces after the rules contain no such line here, so adding or removing a rule
  // means changing the 8.
  size_t rules = 0;
  for (size_t at = fresh.find("\n- "); at != std::string::npos; at = fresh.find("\n- ", at + 1)) ++rules;
  EXPECT_EQ(rules, 8u);

  // The same turn is reused with sign_ins still set, so its absence below comes from the resume
  // flag alone.
  t.resume = true;
  t.images = {"/i.png"};
  EXPECT_EQ(FirstTurnPrompt(t),
            "PRE [project]\n\nFix the bug\n\n[The user attached images; open them with your file-reading tool to "
            "see them:\n- /i.png]");
}

base::Time At(int64_t unix_sec) { return base::Time{.unix_sec = unix_sec}; }

TEST(ProjectNote, AgesAndBranchState) {
  const base::Time now = At(1767312240);  // 2026-01-02 00:04:00 UTC
  // The trunk commit is 61 minutes old and falls on the previous day, yet it reads "1 hour ago",
  // because the age comes from the difference and not from the dates. One commit behind and two
  // ahead cover both singular and plural.
  ProjectState s{.current_branch = "agent/job_1",
                 .trunk = "main",
                 .trunk_ref = "origin/main",
                 .trunk_commit = "abc1234",
                 .trunk_subject = "Add login",
                 .trunk_time = At(now.unix_sec - 61 * 60),
                 .behind = 1,
                 .ahead = 2,
                 .fetched = false};
  EXPECT_EQ(ProjectNote(s, now),
            "[Vorn, project as of 2026-01-02 00:04 UTC: this worktree is on agent/job_1; main is at abc1234 \"Add "
            "login\" (1 hour ago). This branch is 1 commit behind main, so it lacks newer work there. If the task "
            "touches that work or depends on current code, first run `git merge --no-edit origin/main` in this "
            "worktree and resolve any conflicts. It has 2 commits of its own not on main yet. (Could not fetch "
            "just now: this is what the machine last knew.)]\n\n");
  // The assignment replaces the whole struct, so fields not named here return to their defaults.
  // That removes the branch, subject, age and fetch remarks from the expected text.
  s = {.trunk = "main", .trunk_ref = "main", .trunk_commit = "abc1234", .ahead = 1, .fetched = true};
  EXPECT_EQ(ProjectNote(s, now),
            "[Vorn, project as of 2026-01-02 00:04 UTC: main is at abc1234. This branch has everything on main. It "
            "has 1 commit of its own not on main yet.]\n\n");

  using namespace std::chrono;
  // The values sit on both sides of each change of unit; the negative one stands for a time in the
  // future.
  EXPECT_EQ(AgeWording(seconds(59)), "just now");
  EXPECT_EQ(AgeWording(minutes(1)), "1 minute ago");
  EXPECT_EQ(AgeWording(minutes(61)), "1 hour ago");
  EXPECT_EQ(AgeWording(hours(47) + minutes(59)), "47 hours ago");
  EXPECT_EQ(AgeWording(hours(48)), "2 days ago");
  EXPECT_EQ(AgeWording(-hours(3)), "just now");
}

TEST(DeliveryNote, ShortAndFullNotes) {
  // An empty branch silences the note even though the other fields would have something to say.
  EXPECT_EQ(DeliveryNote({.current = "x", .pr_url = "u", .held = true}), "");

  DeliveryState later{.branch = "agent/b",
                      .current = "agent/b",
                      .pr_url = "https://github.com/o/r/pull/7",
                      .pr_number = "7",
                      .later_turn = true};
  EXPECT_EQ(DeliveryNote(later),
            "[Vorn tracks git here: after the turn it commits what you left on agent/b and keeps #7 "
            "(https://github.com/o/r/pull/7) up to date. You may use git and gh yourself; to have Vorn take a step "
            "for the user, end with `ACTION: <step>` (open_pr, ready, auto_merge, merge, resolve, fix_ci, draft, "
            "close_pr).]\n\n");
  // With merged set, the open pull request stops counting: the opening changes from keeping #7 up
  // to date to pushing the branch, and the reminder to publish at the end appears.
  later.merged = true;
  later.push = true;
  later.publish_on_done = true;
  EXPECT_THAT(DeliveryNote(later),
              StartsWith("[Vorn tracks git here: after the turn it commits what you left on agent/b and pushes it. "));
  EXPECT_THAT(DeliveryNote(later), HasSubstr("close_pr). This project publishes when the work is complete: "));

  // Several defaults are tested at once: without push the user publishes from the chat, without a
  // number the bare address is shown, and an empty current brings the advice to switch branches.
  DeliveryState first{.branch = "agent/b", .current = "", .pr_url = "https://x/pull/3", .draft = true};
  const std::string full = DeliveryNote(first);
  EXPECT_THAT(full, StartsWith("[Vorn tracks git for this chat: after each turn it commits what you left "
                               "uncommitted on agent/b, which the user pushes from the chat (Open PR), and keeps "
                               "its draft pull request https://x/pull/3 up to date. "));
  EXPECT_THAT(full, HasSubstr("make the last line of your final message `ACTION: <step>`, one of open_pr, ready, "
                              "auto_merge, merge, resolve, fix_ci, draft, close_pr, and the chat shows it"));
  EXPECT_THAT(full, EndsWith(" This worktree is on a detached commit now, which Vorn never publishes: before you "
                             "finish this turn, run `git switch agent/b` or switch to a new branch of your own "
                             "(bring your changes along).]\n\n"));
  EXPECT_THAT(full, Not(HasSubstr("publishes when the work is complete")));

  // Starts again from defaults, so no pull request is known and the note speaks of opening one.
  // current equals branch, which keeps the advice to switch out of the text.
  first = {.branch = "b", .current = "b", .push = true, .held = true};
  EXPECT_THAT(DeliveryNote(first), HasSubstr("on b and pushes it, and opens a draft pull request for it. "));
  EXPECT_THAT(DeliveryNote(first), HasSubstr(" Vorn has not pushed this branch yet: the local base branch has "
                                             "commits that origin lacks, and the pull request would carry them."));
}

TEST(SummaryNote, MissingFileAndRules) {
  // Blank rules count as none, so with the file present there is no note at all, not even empty
  // brackets.
  EXPECT_EQ(SummaryNote("  ", false), "");
  EXPECT_EQ(SummaryNote("", true),
            "[There is no .vorn/PR.md yet: if this turn changes files, write it (the pull request's title on line "
            "1, an empty line, then its description).]\n\n");
  EXPECT_EQ(SummaryNote(" Use Jira keys. \n", false),
            "[This project's own rules for the description in .vorn/PR.md, in place of the \"Task\" and "
            "\"Changes\" sections where they differ:\nUse Jira keys.]\n\n");
  // With both parts present they share one pair of brackets and are joined by a single space.
  EXPECT_THAT(SummaryNote("R", true), HasSubstr("its description). This project's own rules"));
}

}  // namespace
}  // namespace vorn::workers
