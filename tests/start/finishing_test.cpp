// What the runner delivers of a conflict an agent worked on, through the
// built `vorn start`: only what a conflict left is unfinished, for an agent
// that can run git and for one that can only edit files; fixtures and pages
// that show a conflict are content; nothing with a leftover conflict reaches
// the branch by any road; and a publish that did not happen is told as one.
// The project's origin is a GitHub address served from a local bare
// repository (the ssh stand-in), pull requests come from the gh stand-in
// (merging for real), and the agent is the claude stand-in running agent.sh
// in the worktree, with only its edit tools in edits mode.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/job.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/claude_jobs.h"
#include "tests/start/job_commands.h"
#include "tests/start/origin_project.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using std::chrono::seconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using Runner = e2e::RunningVorn;

class Finishing : public e2e::ClaudeJobs {
 protected:
  void SetUp() override { MakeClaudeProject({{"b.txt", "b\n"}}); }
  void MoreEnv(std::vector<std::string>& env) const override { ReadGitHubAtOnce(env); }

  void Commit(const std::string& dir, const std::string& subject) { Git(dir, {"commit", "-q", "-am", subject}); }

  // A published job whose files origin's main has changed since: files
  // holds the job's text and main's of each.
  void ConflictingJob(const std::string& job_id, Runner& runner,
                      const std::map<std::string, std::pair<std::string, std::string>>& files) {
    std::map<std::string, std::string> ours;
    std::map<std::string, std::optional<std::string>> theirs;
    for (const auto& [path, sides] : files) {
      ours[path] = sides.first;
      theirs[path] = sides.second;
    }
    ClaudeJobs::ConflictingJob(job_id, runner, ours, theirs);
  }
  void ConflictingJob(const std::string& job_id, Runner& runner) {
    ConflictingJob(job_id, runner, {{"README.md", {"Ours.\n", "Theirs, for " + job_id + ".\n"}}});
  }

  // Sends the job a message and waits for the agent's turn after it.
  std::string Message(const std::string& job_id) {
    const size_t from = EventsOf(job_id).size();
    protocol::JobCommandFrame frame;
    frame.job = JobOf(job_id);
    frame.command = Cmd(protocol::CommandKind::kMessage);
    frame.command.text = "Carry on";
    frame.command_id = fmt::format("cmd_{}", ++sent_);
    EXPECT_TRUE(relay_.SendFrame(protocol::kFrameJobCommand, frame));
    return TurnEnd(job_id, from);
  }
  // The files of a branch of the origin holding a conflict marker line.
  std::string MarkedOn(const std::string& branch) const {
    auto r = base::RunProcess(base::Background(),
                              {.argv = {"git", "-C", Bare(), "grep", "-l", "-E", "^(<<<<<<<|>>>>>>>)", branch}});
    return r && r->Success() ? r->stdout_data : "";
  }
  bool MidMerge(const std::string& job_id) const {
    auto r = base::RunProcess(base::Background(),
                              {.argv = {"git", "-C", Worktree(job_id), "rev-parse", "-q", "--verify", "MERGE_HEAD"}});
    return r && r->Success();
  }
  bool WaitMerged(const std::string& job_id, Runner& runner) {
    const bool ended = relay_.WaitFor(
        [&] {
          for (const std::string& line : LinesOf(job_id)) {
            if (line == "merged" || line.starts_with("delivery:merge:failed")) return true;
          }
          return false;
        },
        seconds(300));
    EXPECT_TRUE(ended) << runner.Stderr();
    return Count(job_id, "merged") > 0;
  }
};

// Resolves README.md by rewriting it, with file edits alone.
constexpr std::string_view kRewriteReadme =
    "grep -q '^<<<<<<<' README.md || exit 0\nprintf 'Ours and theirs.\\n' > README.md\n";

TEST_F(Finishing, AnAgentThatCanOnlyEditFilesFinishesAMergeAndMainGetsIt) {
  edits_only_.insert("job_e");
  Agent(std::string(kRewriteReadme) + "git add README.md && echo added > ../added\ntrue\n");
  auto runner = StartRunner();
  ConflictingJob("job_e", *runner);

  Send("job_e", Cmd(protocol::CommandKind::kMerge), *runner);
  EXPECT_TRUE(WaitMerged("job_e", *runner)) << ::testing::PrintToString(LinesOf("job_e"));
  EXPECT_EQ(BranchFile("main", "README.md"), "Ours and theirs.\n");
  EXPECT_FALSE(std::filesystem::exists(Worktree("job_e") + "/../added")) << "the agent ran git";
  // It was told what it can do, not to run git.
  const std::string prompt = LastPrompt();
  EXPECT_THAT(prompt, HasSubstr("You cannot run git here, and need not"));
  EXPECT_THAT(prompt, Not(HasSubstr("`git add`")));
  EXPECT_THAT(LinesOf("job_e"), Not(Contains(HasSubstr("could not push this turn"))));
}

TEST_F(Finishing, AnUpdateBeforeReviewNeverThrowsAwayWhatTheAgentResolved) {
  SaveConfig([](localconfig::Config& cfg) { cfg.repo_settings["app"].review_steps = {"update_base"}; });
  edits_only_.insert("job_r");
  Agent(std::string(kRewriteReadme));  // b.txt is left as the merge left it
  auto runner = StartRunner();
  ConflictingJob("job_r", *runner, {{"README.md", {"Ours.\n", "Theirs.\n"}}, {"b.txt", {"ours\n", "theirs\n"}}});

  Send("job_r", Cmd(protocol::CommandKind::kReady), *runner);
  const std::string still =
      "delivery:ready:failed:the branch still conflicts with main (b.txt), so the pull request stays a draft: "
      "resolve the conflicts, then mark it ready again";
  ASSERT_TRUE(relay_.WaitFor([&] { return Count("job_r", still) > 0; }, seconds(300)))
      << ::testing::PrintToString(LinesOf("job_r")) << runner->Stderr();
  // The merge stays with the agent's resolution of README.md.
  EXPECT_TRUE(MidMerge("job_r"));
  EXPECT_EQ(testutil::ReadFile(Worktree("job_r") + "/README.md"), "Ours and theirs.\n");
  EXPECT_EQ(BranchFile("agent/job_r", "README.md"), "Ours.\n");

  // The owner asks again, and this time the agent resolves the rest.
  Agent("grep -q '^<<<<<<<' b.txt || exit 0\nprintf 'both\\n' > b.txt\n");
  Send("job_r", Cmd(protocol::CommandKind::kReady), *runner);
  // Its first pass asks for the agent's turn; the ready comes back after it.
  ASSERT_TRUE(relay_.WaitFor([&] { return Count("job_r", "delivery:ready:done") > 2; }, seconds(300)))
      << ::testing::PrintToString(LinesOf("job_r")) << runner->Stderr();
  EXPECT_EQ(BranchFile("agent/job_r", "README.md"), "Ours and theirs.\n");
  EXPECT_EQ(BranchFile("agent/job_r", "b.txt"), "both\n");
  EXPECT_FALSE(MidMerge("job_r"));
}

// A conflict without markers is held, and the console is told so as of a
// publish that did not happen, until the agent writes the file.
TEST_F(Finishing, AConflictWithoutMarkersIsHeldUntilTheAgentWritesTheFile) {
  edits_only_.insert("job_b");
  const std::string ours("\0ours", 5), theirs("\0theirs", 7), both("\0both", 5);
  Agent(fmt::format("[ -e '{0}/go' ] || exit 0\nprintf '\\000both' > logo.bin\n", tmp_.str()));
  auto runner = StartRunner();
  ConflictingJob("job_b", *runner, {{"logo.bin", {ours, theirs}}});

  const size_t from = EventsOf("job_b").size();
  EXPECT_EQ(Resolve("job_b", *runner), "done");
  const std::string held = R"(publish: a merge is not finished: "logo.bin" still conflicts)";
  EXPECT_THAT(LinesOf("job_b", from),
              ::testing::IsSupersetOf({"log:could not push this turn: " + held, "delivery:publish:failed:" + held}));
  EXPECT_EQ(BranchFile("agent/job_b", "logo.bin"), ours);

  tmp_.Write("go", "");
  EXPECT_EQ(Resolve("job_b", *runner), "done");
  EXPECT_EQ(BranchFile("agent/job_b", "logo.bin"), both);
  EXPECT_FALSE(MidMerge("job_b"));
  EXPECT_EQ(Count("job_b", "delivery:publish:failed:" + held), 1u);
}

// Main's side holds lines that look like markers: a heading underlined with
// seven '=' and a document showing a conflict. A merge finished as the
// prompt asks is delivered, and so is every turn after it.
TEST_F(Finishing, AFinishedMergeWhoseFilesHoldMarkerLikeLinesIsDelivered) {
  Agent(
      "git rev-parse -q --verify MERGE_HEAD >/dev/null || exit 0\n"
      "printf 'Ours and theirs.\\n\\nLicense\\n=======\\n' > README.md\n"
      "git add -A && git commit -q --no-edit\n");
  auto runner = StartRunner();
  ConflictingJob("job_h", *runner);
  AdvanceOrigin({{"README.md", "Theirs.\n\nLicense\n=======\n"},
                 {"docs/conflicts.md", "<<<<<<< HEAD\nmine\n=======\nyours\n>>>>>>> other\n"}});

  Send("job_h", Cmd(protocol::CommandKind::kMerge), *runner);
  EXPECT_TRUE(WaitMerged("job_h", *runner)) << ::testing::PrintToString(LinesOf("job_h"));
  EXPECT_EQ(BranchFile("main", "README.md"), "Ours and theirs.\n\nLicense\n=======\n");
  EXPECT_THAT(LinesOf("job_h"), Not(Contains(HasSubstr("is not finished"))));
}

TEST_F(Finishing, TheOwnersUnpushedMergeWithAHeadingDoesNotHoldANewJob) {
  // On the owner's main, not pushed: a merge whose heading reads "=======".
  Git(Project(), {"checkout", "-q", "-b", "side"});
  tmp_.Write("project/README.md", "Side.\n\nInstall\n=======\n");
  Commit(Project(), "Side");
  Git(Project(), {"checkout", "-q", "main"});
  tmp_.Write("project/README.md", "Main.\n");
  Commit(Project(), "Main");
  base::ProcessSpec merge{.argv = {"git", "-C", Project(), "merge", "-q", "--no-edit", "side"}, .merge_stderr = true};
  merge.env = Env();
  ASSERT_TRUE(base::RunProcess(base::Background(), merge));
  tmp_.Write("project/README.md", "Main and side.\n\nInstall\n=======\n");
  Git(Project(), {"add", "-A"});
  Git(Project(), {"commit", "-q", "--no-edit"});
  auto runner = StartRunner();
  StartJob("job_n", *runner);
  tmp_.Write("home/worktrees/job_n/feature.txt", "new\n");

  protocol::JobCommand publish = Cmd(protocol::CommandKind::kPublish);
  publish.base_ahead = "include";
  EXPECT_EQ(Send("job_n", publish, *runner).back(), "delivery:publish:done") << runner->Stderr();
  EXPECT_EQ(BranchFile("agent/job_n", "feature.txt"), "new\n");
}

// A conflict block shown as content: a merge tool's test fixture, a page
// about conflicts.
constexpr std::string_view kBlock = "<<<<<<< HEAD\nmine\n=======\nyours\n>>>>>>> other\n";
const std::string kFixture =
    "first\n<<<<<<< HEAD\nmine 1\nmine 2\nmine 3\n=======\nyours 1\nyours 2\nyours 3\n>>>>>>> other\nlast\n";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// text as a printf format in a shell script: its line ends written "\n".
std::string Printed(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

TEST_F(Finishing, AMergeWithoutConflictsIsDeliveredWhateverItsFixturesHold) {
  tmp_.Write("project/tests/fixtures/merge.txt", kFixture);
  Git(Project(), {"add", "-A"});
  Commit(Project(), "Fixture");
  Git(Project(), {"push", "-q", "origin", "main"});
  auto runner = StartRunner();
  const std::string ours = Replaced(kFixture, "mine 1", "MINE 1");
  const std::string theirs = Replaced(kFixture, "yours 3", "YOURS 3");
  ConflictingJob("job_f", *runner, {{"tests/fixtures/merge.txt", {ours, theirs}}});

  const std::vector<std::string> lines = Send("job_f", Cmd(protocol::CommandKind::kResolve), *runner);
  EXPECT_THAT(lines, Contains("log:main merged into this branch without conflicts"));
  EXPECT_EQ(lines.back(), "delivery:resolve:done") << ::testing::PrintToString(lines);
  EXPECT_EQ(BranchFile("agent/job_f", "tests/fixtures/merge.txt"), Replaced(ours, "yours 3", "YOURS 3"));
  EXPECT_THAT(LinesOf("job_f"), Not(Contains(HasSubstr("is not finished"))));
}

TEST_F(Finishing, APageShowingAConflictWrittenWithTheResolutionIsDelivered) {
  edits_only_.insert("job_p");
  Agent(fmt::format("{}mkdir -p docs\nprintf '{}' > docs/conflicts.md\n", kRewriteReadme, Printed(kBlock)));
  auto runner = StartRunner();
  ConflictingJob("job_p", *runner);

  Send("job_p", Cmd(protocol::CommandKind::kMerge), *runner);
  EXPECT_TRUE(WaitMerged("job_p", *runner)) << ::testing::PrintToString(LinesOf("job_p"));
  EXPECT_EQ(BranchFile("main", "README.md"), "Ours and theirs.\n");
  EXPECT_EQ(BranchFile("main", "docs/conflicts.md"), kBlock);
  EXPECT_THAT(LinesOf("job_p"), Not(Contains(HasSubstr("still conflict"))));
}

// Once a resolution is delivered, its file is the project's again: a later
// turn may write a line there that looks like a marker.
TEST_F(Finishing, ALaterEditOfAResolvedFileIsDelivered) {
  edits_only_.insert("job_l");
  Agent(std::string(kRewriteReadme));
  auto runner = StartRunner();
  ConflictingJob("job_l", *runner);
  EXPECT_EQ(Resolve("job_l", *runner), "done");
  ASSERT_EQ(BranchFile("agent/job_l", "README.md"), "Ours and theirs.\n") << runner->Stderr();

  Agent("printf 'Ours and theirs.\\n\\nUsage\\n=======\\n' > README.md\n");
  EXPECT_EQ(Message("job_l"), "done");
  EXPECT_EQ(BranchFile("agent/job_l", "README.md"), "Ours and theirs.\n\nUsage\n=======\n")
      << ::testing::PrintToString(LinesOf("job_l"));
  EXPECT_THAT(LinesOf("job_l"), Not(Contains(HasSubstr("is not finished"))));
}

TEST_F(Finishing, AnOctopusWhoseThirdSideAddsAFixtureIsDelivered) {
  Agent(
      fmt::format("git rev-parse -q --verify refs/heads/three >/dev/null && exit 0\n"
                  "b=$(git rev-parse --abbrev-ref HEAD)\n"
                  "git checkout -q -b two && printf 'two\\n' > two.txt && git add -A && git commit -qm two\n"
                  "git checkout -q -b three \"$b\" && mkdir -p tests && printf '{}' > tests/merge.txt && git add -A && "
                  "git commit -qm three\n"
                  "git checkout -q \"$b\" && printf 'one\\n' > one.txt && git add -A && git commit -qm one\n"
                  "git merge -q --no-edit two three\n",
                  Printed(kFixture)));
  auto runner = StartRunner();
  StartJob("job_o", *runner);
  EXPECT_EQ(BranchFile("agent/job_o", "tests/merge.txt"), kFixture)
      << ::testing::PrintToString(LinesOf("job_o")) << runner->Stderr();
  EXPECT_EQ(BranchFile("agent/job_o", "two.txt"), "two\n");
  EXPECT_THAT(LinesOf("job_o"), Not(Contains(HasSubstr("is not finished"))));
}

// The owner's main, not pushed: a merge without conflicts, then a page
// showing a conflict block.
class OwnersUnpushedMerge : public Finishing, public ::testing::WithParamInterface<std::string> {};

TEST_P(OwnersUnpushedMerge, DoesNotHoldANewJobsFirstPublish) {
  Git(Project(), {"checkout", "-q", "-b", "side"});
  tmp_.Write("project/side.txt", "side\n");
  Git(Project(), {"add", "-A"});
  Commit(Project(), "Side");
  Git(Project(), {"checkout", "-q", "main"});
  tmp_.Write("project/main.txt", "main\n");
  Git(Project(), {"add", "-A"});
  Commit(Project(), "Main");
  Git(Project(), {"merge", "-q", "--no-edit", "side"});
  tmp_.Write("project/docs/conflicts.md", std::string(kBlock));
  Git(Project(), {"add", "-A"});
  Commit(Project(), "Page");
  auto runner = StartRunner();
  StartJob("job_n", *runner);
  tmp_.Write("home/worktrees/job_n/feature.txt", "new\n");

  protocol::JobCommand publish = Cmd(protocol::CommandKind::kPublish);
  publish.base_ahead = GetParam();
  const std::vector<std::string> lines = Send("job_n", publish, *runner);
  EXPECT_EQ(lines.back(), "delivery:publish:done") << ::testing::PrintToString(lines) << runner->Stderr();
  EXPECT_THAT(lines, Not(Contains(HasSubstr("is not finished"))));
  if (GetParam() == "include") {
    EXPECT_EQ(BranchFile("agent/job_n", "feature.txt"), "new\n");
  } else {
    // Held only for the owner's choice about main's unpushed commits.
    EXPECT_THAT(lines, Contains(HasSubstr("that are not on origin/main yet"))) << ::testing::PrintToString(lines);
  }
}

INSTANTIATE_TEST_SUITE_P(BaseAhead, OwnersUnpushedMerge, ::testing::Values("", "include"),
                         [](const auto& info) { return info.param.empty() ? std::string("Default") : info.param; });

// A road by which a leftover conflict used to reach the branch: the agent's
// turn after the conflict ends with marker lines somewhere.
struct Road {
  std::string name;
  std::string agent;  // what it does once the conflict is there
  std::string held;   // what the publish says
  bool edits_only = false;
  // It makes its own conflict in an ordinary turn, with no merge of the
  // runner's before it.
  bool on_its_own = false;
  // The job's and main's README.md, when not the usual ones.
  std::pair<std::string, std::string> readme;
  std::map<std::string, std::pair<std::string, std::string>> more;  // other files, the same way
};

// What README.md says above the line both sides change: enough for git to
// follow a rename of it.
const std::string kIntro =
    "A project.\n\nIt keeps a few lines above the line both sides change,\nso that its copy under another name "
    "is still\nfound as one by git.\n\n";
const std::string kConflicted = R"(a merge is not finished: "README.md" still conflicts)";

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class LeftoverRoad : public Finishing, public ::testing::WithParamInterface<Road> {};

TEST_P(LeftoverRoad, NeverTakesTheConflictToTheBranch) {
  const Road& road = GetParam();
  const std::string job = "job_road";
  if (road.edits_only) edits_only_.insert(job);
  const std::string guard = road.on_its_own   ? ""
                            : road.edits_only ? "grep -q '^<<<' README.md || exit 0\n"
                                              : "git rev-parse -q --verify MERGE_HEAD >/dev/null || exit 0\n";
  Agent(guard + "mkdir -p .vorn\n" + road.agent);
  auto files = road.more;
  files["README.md"] =
      road.readme.first.empty() ? std::make_pair(kIntro + "Ours.\n", kIntro + "Theirs.\n") : road.readme;
  auto runner = StartRunner();
  ConflictingJob(job, *runner, files);
  const std::string marked = MarkedOn("agent/" + job);

  const size_t from = EventsOf(job).size();
  if (road.on_its_own) {
    EXPECT_EQ(Message(job), "done");
  } else {
    EXPECT_EQ(Resolve(job, *runner), "done");
  }
  EXPECT_THAT(LinesOf(job, from), Contains("log:could not push this turn: publish: " + road.held))
      << ::testing::PrintToString(LinesOf(job, from));
  EXPECT_EQ(MarkedOn("agent/" + job), marked);
  EXPECT_EQ(BranchFile("agent/" + job, "README.md"), files["README.md"].first);
}

const std::string kEightRuns =
    "<<<<<<<<\n<<<<<<<<<\n<<<<<<<<<<\n<<<<<<<<<<<\n<<<<<<<<<<<<\n<<<<<<<<<<<<<\n<<<<<<<<<<<<<<\n<<<<<<<<<<<<<<<\n";
constexpr std::string_view kCommitAll = "git add -A\ngit commit -q --no-edit\n";
// A branch "other" beside the job's own commit, changing README.md its way.
constexpr std::string_view kOtherSide =
    "git checkout -q -b other HEAD~1\nprintf 'Other.\\n' > README.md\ngit commit -qam Other\ngit checkout -q -\n";

INSTANTIATE_TEST_SUITE_P(
    Roads, LeftoverRoad,
    ::testing::Values(
        Road{"CherryPickStoppedAndAdded", "git merge --abort\ngit cherry-pick origin/main\ngit add -A\n",
             "a cherry-pick is not finished"},
        Road{"RevertStoppedAndAdded",
             "git merge --abort\nprintf 'Mine.\\n' > README.md\ngit commit -qam Mine\ngit revert --no-edit HEAD~1\n"
             "git add -A\n",
             "a revert is not finished"},
        Road{"RebaseStoppedAndAdded", "git merge --abort\ngit rebase origin/main\ngit add -A\n",
             "a rebase is not finished"},
        Road{"AmStoppedAndAdded",
             "git merge --abort\ngit format-patch -1 --stdout HEAD > .vorn/p.patch\n"
             "git checkout -q --detach origin/main\ngit am -3 .vorn/p.patch\ngit add -A\n",
             "a git am is not finished"},
        Road{"RenamedWithItsMarkers", "mv README.md README.txt\n" + std::string(kCommitAll),
             R"(a merge is not finished: "README.txt" still conflicts)"},
        Road{"HiddenByTheTreesAttributes",
             "printf '* -diff\\n*.md conflict-marker-size=20\\n' > .gitattributes\n" + std::string(kCommitAll),
             kConflicted},
        Road{"ResetWithItsMarkers", "git reset -q\n", kConflicted},
        Road{"OnlyTheSeparatorRemovedByAnEditsAgent",
             "t=$(grep -v '^=======$' README.md)\nprintf '%s\\n' \"$t\" > README.md\n", kConflicted, true},
        Road{"OnlyTheClosingLineRemovedByAnEditsAgent",
             "t=$(grep -v '^>>>>>>> ' README.md)\nprintf '%s\\n' \"$t\" > README.md\n", kConflicted, true},
        Road{.name = "AQuotedMailLineOnTheJobsSide",
             .agent = std::string(kCommitAll),
             .held = kConflicted,
             .readme = {kIntro + "Ours.\n>>>>>>> said the mail\n", kIntro + "Theirs.\n"}},
        Road{.name = "EightRunsOfOtherLengthsAbove",
             .agent = std::string(kCommitAll),
             .held = kConflicted,
             .readme = {kEightRuns + "Ours.\n", kEightRuns + "Theirs.\n"}},
        Road{.name = "MarkersOfSizeThree",
             .agent = std::string(kCommitAll),
             .held = kConflicted,
             .more = {{".gitattributes", {"*.md conflict-marker-size=3\n", "*.md conflict-marker-size=3\n"}}}},
        Road{.name = "ASquashStoppedThenAdded",
             .agent = std::string(kOtherSide) + "git merge --squash other\ngit add -A\n",
             .held = kConflicted,
             .on_its_own = true},
        Road{.name = "AStashPoppedOverAConflictThenAdded",
             .agent = "printf 'Mine.\\n' >> README.md\ngit stash -q\nprintf 'Other.\\n' >> README.md\n"
                      "git commit -qam Other\ngit stash pop\ngit add -A\n",
             .held = kConflicted,
             .on_its_own = true},
        Road{.name = "ACherryPickConcludedWithItsMarkers",
             .agent = std::string(kOtherSide) +
                      "git cherry-pick other\ngit add -A\nGIT_EDITOR=true git cherry-pick --continue\n",
             .held = kConflicted,
             .on_its_own = true},
        Road{.name = "MarkersCommittedInAMergeThenTenMoreMerges",
             .agent = std::string(kOtherSide) + "git merge other\n" + std::string(kCommitAll) +
                      "for i in 1 2 3 4 5 6 7 8 9 10; do\n"
                      "  git checkout -q -b side$i other && printf '%s\\n' $i > side$i.txt && git add -A &&\n"
                      "  git commit -qm side$i && git checkout -q - && git merge -q --no-edit side$i\n"
                      "done\n",
             .held = kConflicted,
             .on_its_own = true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn
