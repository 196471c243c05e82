// The pure rules of the delivery layer, as tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/publish/base_status.h"
#include "internal/runner/publish/github.h"
#include "internal/runner/publish/records.h"
#include "internal/runner/publish/remote.h"
#include "internal/testutil/testutil.h"

namespace vorn::publish {
namespace {

using ::testing::ElementsAre;

// The rows fix the order of the rules. A state other than OPEN decides before a conflict does, a
// conflict in either field before an unknown value, and an unknown value before a block: UNKNOWN
// with BLOCKED is "pending". One empty field is ignored if the other is good; two empty fields
// give "other".
TEST(MergeBlockerOf, FirstMatchingRuleDecides) {
  struct Case {
    std::string state, mergeable, merge_state, want;
  };
  for (const Case& c : std::vector<Case>{
           {"MERGED", "CONFLICTING", "DIRTY", "other"},
           {"OPEN", "CONFLICTING", "CLEAN", "conflict"},
           {"OPEN", "MERGEABLE", "DIRTY", "conflict"},
           {"OPEN", "MERGEABLE", "UNKNOWN", "pending"},
           {"OPEN", "UNKNOWN", "BLOCKED", "pending"},
           {"OPEN", "MERGEABLE", "", "none"},
           {"OPEN", "", "CLEAN", "none"},
           {"OPEN", "MERGEABLE", "UNSTABLE", "none"},
           {"OPEN", "MERGEABLE", "HAS_HOOKS", "none"},
           {"OPEN", "MERGEABLE", "DRAFT", "blocked"},
           {"OPEN", "MERGEABLE", "BLOCKED", "blocked"},
           {"OPEN", "MERGEABLE", "BEHIND", "behind"},
           {"OPEN", "", "", "other"},
       }) {
    PRStatus s;
    s.state = c.state;
    s.mergeable = c.mergeable;
    s.merge_state = c.merge_state;
    // The three inputs are printed on failure because the rows carry no names.
    EXPECT_EQ(MergeBlockerOf(s), c.want) << c.state << " " << c.mergeable << " " << c.merge_state;
  }
}

// Without flags, only the default name built from the job id passes. agent_branch admits other
// names, but not an empty one or the base itself, so "main" passes there only when no base is
// given. named_by_pipeline admits names that end in the job's tag, with or without a round number.
TEST(SafeBranch, AllowsOnlyTheJobsOwnBranches) {
  struct Case {
    std::string branch, base;
    bool agent, pipeline, want;
  };
  for (const Case& c : std::vector<Case>{
           {"main", "main", false, false, false},
           {"main", "", false, false, false},
           {"agent/job_abc", "main", false, false, true},
           {"feature/x", "main", true, false, true},
           {"main", "main", true, false, false},
           {"main", "", true, false, true},
           {"", "", true, false, false},
           {"feat/login-job_abc", "main", false, true, false},  // the tag is "abc", not "job_abc"
           {"feat/login-abc", "main", false, true, true},
           {"feat/login-abc-3", "main", false, true, true},
           {"feat/login-abc", "main", false, false, false},
       }) {
    // Each row gets a fresh Request, so no flag carries over from the row before.
    Request r;
    r.job_id = "job_abc";
    r.branch = c.branch;
    r.base_branch = c.base;
    r.agent_branch = c.agent;
    r.named_by_pipeline = c.pipeline;
    EXPECT_EQ(SafeBranch(r), c.want) << c.branch << " base=" << c.base;
  }
}

// The body belongs to the pull request title: it is added as a second "-m" only when that title
// serves as the subject.
TEST(CommitMessage, UsesTheCommitTitleOrElseThePullRequestTitle) {
  Request r;
  r.title = "PR title";
  r.body = "PR body";
  EXPECT_THAT(CommitMessage(r), ElementsAre("commit", "-q", "-m", "PR title", "-m", "PR body"));
  // An empty body leaves out its "-m" altogether instead of passing an empty paragraph.
  r.body = "";
  EXPECT_THAT(CommitMessage(r), ElementsAre("commit", "-q", "-m", "PR title"));
  r.commit_title = "Commit subject";
  // The body is filled again so that its absence below can only come from the commit title.
  r.body = "PR body";
  EXPECT_THAT(CommitMessage(r), ElementsAre("commit", "-q", "-m", "Commit subject"));

  // A name without an email gives no arguments at all; the identity is passed as a pair or not at
  // all.
  r.author_name = "Ada";
  EXPECT_TRUE(IdentityArgs(r).empty());
  r.author_email = "ada@example.com";
  EXPECT_THAT(IdentityArgs(r), ElementsAre("-c", "user.name=Ada", "-c", "user.email=ada@example.com"));
}

// Covers both address forms and the ways a text can fail to be a remote: a local folder has no
// host before a colon, "justone" has no owner, and empty text matches neither form.
TEST(ParseRemote, ReadsHostKindAndSlug) {
  struct Case {
    std::string text;
    bool found;
    std::string kind, domain, slug;
  };
  // The padded row needs several steps in order: blanks go first, then the last slash, then
  // ".git". It also shows that the domain is lowercased, while "Owner/App" in the first row keeps
  // its case.
  for (const Case& c : std::vector<Case>{
           {"git@github.com:Owner/App.git", true, "github", "github.com", "Owner/App"},
           {"  https://GitHub.com/owner/app.git/ \n", true, "github", "github.com", "owner/app"},
           {"ssh://git@git.example.com:2222/team/app.git", true, "other", "git.example.com", "team/app"},
           {"https://gitlab.example.org/group/sub/app", true, "gitlab", "gitlab.example.org", "group/sub/app"},
           {"git@bitbucket.org:team/app.git", true, "bitbucket", "bitbucket.org", "team/app"},
           {"https://github.example.com/owner/app.git", true, "other", "github.example.com", "owner/app"},
           {"/srv/git/app.git", false, "", "", ""},
           {"https://github.com/justone", false, "", "", ""},
           {"", false, "", "", ""},
       }) {
    auto h = ParseRemote(c.text);
    // ASSERT ends the test here on a mismatch, because the lines after it read through h.
    ASSERT_EQ(h.has_value(), c.found) << c.text;
    // Rows that expect no host have nothing more to compare.
    if (!h) continue;
    EXPECT_EQ(h->kind.value, c.kind) << c.text;
    EXPECT_EQ(h->domain, c.domain) << c.text;
    EXPECT_EQ(h->slug, c.slug) << c.text;
  }
}

// GitHub takes both branches in the path, where the slash of "agent/job_a" stays as it is. The
// other two take them as form values, where it becomes %2F.
TEST(NewRequestURL, BuildsEachHostsPage) {
  EXPECT_EQ(NewRequestURL(kGitHub, "github.com", "o/r", "main", "agent/job_a"),
            "https://github.com/o/r/compare/main...agent/job_a?expand=1");
  // The brackets in the keys are encoded too, as %5B and %5D. The source comes before the target
  // because the map sorts its keys.
  EXPECT_EQ(NewRequestURL(kGitLab, "gitlab.com", "g/s/r", "main", "agent/job_a"),
            "https://gitlab.com/g/s/r/-/merge_requests/new?merge_request%5Bsource_branch%5D=agent%2Fjob_a&"
            "merge_request%5Btarget_branch%5D=main");
  // The branch with a blank shows the form rule for it: "agent/x y" becomes "agent%2Fx+y".
  EXPECT_EQ(NewRequestURL(kBitbucket, "bitbucket.org", "t/r", "main", "agent/x y"),
            "https://bitbucket.org/t/r/pull-requests/new?dest=main&source=agent%2Fx+y");
  EXPECT_EQ(NewRequestURL(kOtherHost, "git.example.com", "t/r", "main", "agent/x"), "");
}

// A host is called by its domain in these sentences, and an empty Host becomes "your git host".
// The noun follows the kind: GitLab has merge requests, while kOtherHost and an empty Host say
// pull request.
TEST(Hosts, NameTheHostInSentences) {
  Host enterprise{kOtherHost, "github.example.com", "o/r"};
  EXPECT_EQ(UnsupportedHost(enterprise, "reading failed checks").Message(),
            "reading failed checks is not available for github.example.com yet; use github.example.com for this "
            "pull request");
  EXPECT_EQ(UnsupportedHost(Host{}, "closing a pull request").Message(),
            "closing a pull request is not available for your git host yet; use your git host for this pull request");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Host{kGitLab, "gitlab.com", "g/r"}.RequestNoun()), "merge request");
  // The domain contains "github", but the forge is chosen by kind, and this one is kOtherHost.
  EXPECT_EQ(DefaultForges(enterprise), nullptr);
  EXPECT_NE(DefaultForges(Host{kGitHub, "github.com", "o/r"}), nullptr);
}

TEST(Explained, KeepsNoPullRequestAndExplainsTheRest) {
  GitHub gh;
  // The wrapping puts text around the error, so this checks that it is recognised by identity and
  // not by its message.
  auto wrapped = Explained(gh, base::Fail(base::Wrap(ErrNoPullRequest(), "close")));
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(base::Is(wrapped.error(), ErrNoPullRequest()));
  // The command in front of the message must not stop it from being matched; the expected sentence
  // drops both.
  auto signed_out = Explained(gh, base::Failf("gh pr ready: You are not logged into any GitHub hosts"));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().Message(), "the GitHub CLI is not logged in on this machine; run gh auth login there");
  EXPECT_TRUE(Explained(gh, base::Ok()));
}

// Several texts fit more than one row, so the order of the rows is part of the behaviour.
TEST(ExplainGH, TriesTheRowsInOrder) {
  // No package manager on PATH: a missing gh comes from its releases page.
  testutil::TempDir empty;
  testutil::ScopedEnv path("PATH", empty.str().c_str());
  const std::string not_installed =
      "the GitHub CLI (gh) is not installed on this machine; install it from "
      "https://github.com/cli/cli/releases/latest and run gh auth login";
  const std::string signed_out = "the GitHub CLI is not logged in on this machine; run gh auth login there";
  const std::string not_found =
      "GitHub could not find this repository with the machine's gh login; check its access to the repo";
  struct Case {
    std::string text, want;
  };
  // "permission denied, repository not found" must be read as a missing repository, although it
  // also speaks of permission. "Permission to o/r denied" has only the refusal left and keeps its
  // text behind the sentence. A text that fits no row comes back unchanged.
  for (const Case& c : std::vector<Case>{
           {"start gh: exec: \"gh\": executable file not found in $PATH", not_installed},
           {"gh pr view: To get started with GitHub CLI, please run:  gh auth login", signed_out},
           {"HTTP 401: Authentication failed", signed_out},
           {"GraphQL: Could not resolve to a Repository with the name 'o/r'", not_found},
           {"permission denied, repository not found", not_found},
           {"Permission to o/r denied", "GitHub refused to open the pull request: Permission to o/r denied"},
           {"pull request create failed: GraphQL: x",
            "GitHub refused to open the pull request: pull request create "
            "failed: GraphQL: x"},
           {"something else", "something else"},
       }) {
    EXPECT_EQ(ExplainGH(c.text), c.want) << c.text;
  }
}

// Runs of blanks and line breaks become one space, and those at the ends disappear.
TEST(StatusDescription, CollapsesSpaceAndCutsAt140CodePoints) {
  EXPECT_EQ(StatusDescription("two\n\n  words"), "two words");
  EXPECT_EQ(StatusDescription("  padded\t"), "padded");
  std::string long_text(200, 'a');
  // The ellipsis counts toward the limit: 139 letters and "…" make 140 code points.
  std::string want = std::string(139, 'a') + "…";
  EXPECT_EQ(StatusDescription(long_text), want);
  // Each "é" takes two bytes in UTF-8, so this text has 280 bytes; a limit counted in bytes would
  // cut it.
  std::string accents;
  for (int i = 0; i < 140; i++) accents += "é";
  EXPECT_EQ(StatusDescription(accents), accents);  // 140 code points fit
}

// A text within the limit comes back untouched. A longer one keeps its end, starting at the
// beginning of a line, below a marker that says something was cut.
TEST(TailBytes, KeepsWholeLinesOfTheEnd) {
  EXPECT_EQ(TailBytes("short", 10), "short");
  std::string log;
  // The loop stops once the log has reached 20000 bytes, well above the 12288 allowed below.
  for (int i = 0; log.size() < 20000; i++) log += "line " + std::to_string(i) + "\n";
  std::string tail = TailBytes(log, 12288);
  ASSERT_TRUE(tail.starts_with("[… earlier output cut …]\nline ")) << tail.substr(0, 60);
  EXPECT_TRUE(tail.ends_with(log.substr(log.size() - 100)));
  // The marker comes on top of the limit, so its length is added. The kept part may be shorter
  // than 12288 because it starts on a whole line.
  EXPECT_LE(tail.size(), 12288 + std::string("[… earlier output cut …]\n").size());
}

// Check holds two kinds of entry in one struct. This one fills the fields of a check run and
// leaves context, state and targetUrl unset.
Check CheckRun(std::string name, std::string status, std::string conclusion, std::string workflow = "",
               std::string details = "") {
  Check c;
  c.name = std::move(name);
  c.status = std::move(status);
  c.conclusion = std::move(conclusion);
  c.workflowName = std::move(workflow);
  c.detailsUrl = std::move(details);
  return c;
}
// The other kind of entry, a commit status, has a single state word where a check run has a status
// and a conclusion.
Check CommitStatus(std::string context, std::string state, std::string target = "") {
  Check c;
  c.context = std::move(context);
  c.state = std::move(state);
  c.targetUrl = std::move(target);
  return c;
}

// Failing outranks pending, and pending outranks passing. Cancelled and skipped runs count for
// none of them, so a list with nothing else gives the same empty word as an empty list.
TEST(CIOf, RollsChecksUpToOneWord) {
  struct Case {
    std::string name;
    std::vector<Check> checks;
    std::string want;
    size_t failed;
  };
  for (const Case& c : std::vector<Case>{
           {"none", {}, "", 0},
           {"passing and running",
            {CheckRun("a", "COMPLETED", "SUCCESS"), CheckRun("b", "IN_PROGRESS", "")},
            "pending",
            0},
           {"failing wins", {CheckRun("a", "COMPLETED", "FAILURE"), CommitStatus("ci", "PENDING")}, "failing", 1},
           {"neutral passes", {CheckRun("a", "COMPLETED", "NEUTRAL")}, "passing", 0},
           {"expected status pends", {CommitStatus("ci", "EXPECTED")}, "pending", 0},
           {"cancelled and skipped count for nothing",
            {CheckRun("a", "COMPLETED", "CANCELLED"), CheckRun("b", "COMPLETED", "SKIPPED")},
            "",
            0},
           {"every failing word",
            {CheckRun("a", "COMPLETED", "TIMED_OUT"), CheckRun("b", "COMPLETED", "ACTION_REQUIRED"),
             CheckRun("c", "COMPLETED", "STARTUP_FAILURE"), CommitStatus("d", "ERROR")},
            "failing",
            4},
       }) {
    auto [ci, failed] = CIOf(c.checks);
    EXPECT_EQ(ci, c.want) << c.name;
    // Only failing checks are listed: in "failing wins" the pending status is left out, so the
    // count is 1.
    EXPECT_EQ(failed.size(), c.failed) << c.name;
  }
}

// Failed checks keep their input order. A check run is labelled "workflow / name", or by the name
// alone when both are the same, as for "lint"; a commit status uses its context and target
// address.
TEST(CIOf, LabelsFailedChecks) {
  auto [ci, failed] =
      CIOf({CommitStatus("deploy", "ERROR", "https://ci.example.com/1"),
            CheckRun("test", "COMPLETED", "FAILURE", "CI", "https://github.com/o/r/actions/runs/4242/job/7"),
            CheckRun("lint", "COMPLETED", "FAILURE", "lint", "https://github.com/o/r/runs/9")});
  EXPECT_EQ(ci, "failing");
  // The last field is the run number, taken from ".../actions/runs/4242/job/7". The address ending
  // in "/runs/9" has no "actions" part and leaves it empty.
  EXPECT_THAT(failed, ElementsAre(FailedCheck{"deploy", "https://ci.example.com/1", ""},
                                  FailedCheck{"CI / test", "https://github.com/o/r/actions/runs/4242/job/7", "4242"},
                                  FailedCheck{"lint", "https://github.com/o/r/runs/9", ""}));
}

TEST(ParsePRView, ReadsGhsJSON) {
  auto s = ParsePRView(
      R"({"baseRefName":"main","isDraft":true,"mergeStateStatus":"DIRTY","mergeable":"CONFLICTING","state":"OPEN",)"
      R"("statusCheckRollup":[{"__typename":"CheckRun","name":"a","status":"COMPLETED","conclusion":"SKIPPED"}],)"
      R"("url":"https://github.com/o/r/pull/3"})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->url, "https://github.com/o/r/pull/3");
  EXPECT_TRUE(s->draft);
  EXPECT_TRUE(s->conflicting);
  // The only check was skipped, so there is no CI word, and unrun tells this case apart from a
  // view without checks.
  EXPECT_EQ(s->ci, "");
  EXPECT_TRUE(s->unrun);

  // Once the pull request is merged, draft and conflicting are false even though the JSON sets
  // both.
  auto merged = ParsePRView(R"({"state":"MERGED","isDraft":true,"mergeable":"CONFLICTING","url":"https://x/1"})");
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->draft);
  EXPECT_FALSE(merged->conflicting);
  EXPECT_FALSE(merged->unrun);

  // The three ways to fail are text that is not JSON, an address that is not https, and a missing
  // state. All give the same error, so callers need only one test.
  for (const char* bad : {"not json", R"({"state":"OPEN","url":"http://x/1"})", R"({"url":"https://x/1"})"}) {
    auto r = ParsePRView(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrBadPRView())) << bad;
  }
}

// gh takes a bare number as a pull request number and not as a branch name. One leading "#" or "+"
// is allowed, but at least one digit must follow, and a number after "agent/" or "owner:" does not
// count.
TEST(NumericSelector, MatchesWhatGhReadsAsANumber) {
  for (const char* s : {"1234", "#12", "+7"}) EXPECT_TRUE(NumericSelector(s)) << s;
  for (const char* s : {"agent/1234", "owner:1234", "12a", "", "#"}) EXPECT_FALSE(NumericSelector(s)) << s;
}

// Known reasons come first, each with its own sentence. Other output is represented by one of its
// lines, and empty output by a fixed sentence.
TEST(PushRefusal, NamesTheReason) {
  struct Case {
    std::string output, want;
  };
  // The later rows fix which line is picked. A hint that says "rejected" is preferred to the error
  // line before it, but "hint: try again" is passed over for the error line. With neither, the
  // first line is used, trimmed.
  for (const Case& c : std::vector<Case>{
           {"remote: error: GH006: Protected branch update failed for refs/heads/main.",
            "the branch is protected there and takes changes only through pull requests"},
           {" ! [remote rejected] main -> main (pre-receive hook declined)",
            "the branch is protected there and takes changes only through pull requests"},
           {" ! [rejected]        main -> main (non-fast-forward)",
            "origin has commits your local branch lacks; pull it first"},
           {"remote: Permission to o/r.git denied to someone.", "this account may not push to it"},
           {"To example\nerror: failed to push some refs to 'example'\nhint: Updates were rejected for some reason",
            "hint: Updates were rejected for some reason"},
           {"something odd\nhint: try again\nerror: failed to push some refs", "error: failed to push some refs"},
           {"  first line\nsecond line", "first line"},
           {"", "origin refused the push"},
       }) {
    EXPECT_EQ(PushRefusal(c.output), c.want) << c.output;
  }
}

// The whole sentence and kHeldPrefix are checked together, so new wording at the start of the note
// has to change the constant as well.
TEST(HeldNote, BeginsWithTheHeldPrefix) {
  std::string note = HeldNote("main", 2);
  EXPECT_EQ(note,
            "not published: your local main has 2 commit(s) that are not on origin/main yet, so the pull request would "
            "include them. Choose in the chat: open the pull request with them, or push main first");
  EXPECT_TRUE(note.starts_with(kHeldPrefix));
}

}  // namespace
}  // namespace vorn::publish
