/*
 * Runs the account, model, title and login code against a fake home folder. Fixture cases lay out
 * account folders as plain files, with auth-status.json supplying what the fake `claude auth
 * status` answers, and then call the free functions or an Adapter. One adapter is reused while
 * files change under it, which works because its calls read the disk again. The cases without the
 * fixture hand text or streams straight to the parsers.
 */
#include "internal/workers/claude/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/workers/claude/adapter.h"
#include "internal/workers/claude/models.h"
#include "internal/workers/claude/test_fixture.h"
#include "internal/workers/claude/titles.h"

namespace vorn::claude {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds accounts under the fake home. Files are written relative to the temporary folder, hence
// the "home/" in front, while the code under test gets fake.home() or finds the same folder
// through $HOME.
class AccountsTest : public ::testing::Test {
 protected:
  // home/<folder>, with a .claude.json when marked.
  void Folder(const std::string& name, bool marked) {
    // Made even when unmarked, so a case can show that the folder alone is not an account.
    fs::create_directories(fs::path(fake.home()) / name);
    if (marked) fake.tmp().Write("home/" + name + "/.claude.json", "{}");
  }
  // Stages the answer for one configuration folder. It does not mark the folder, so a named
  // account also needs Folder(name, true) to be listed.
  void SignedIn(const std::string& folder, const std::string& email) {
    fake.tmp().Write("home/" + folder + "/auth-status.json",
                     R"({"loggedIn":true,"authMethod":"claude.ai","email":")" + email + R"("})");
  }

  testing::FakeClaudeHome fake;
};

TEST_F(AccountsTest, NamedAccountsAreMarkedFoldersWithValidNames) {
  EXPECT_THAT(AccountNames(fake.home()), IsEmpty());
  // b is made before a, so the expected order shows the sorting.
  Folder(".claude-b", true);
  Folder(".claude-a", true);
  // These three are marked and fail on their names alone: an upper-case letter, the word default,
  // and a leading dash, since .claude--x leaves "-x" after the prefix.
  Folder(".claude-Work", true);
  Folder(".claude-default", true);
  Folder(".claude--x", true);
  // The remaining ones fail on other grounds: team has no marker, .claude lacks the dash of the
  // prefix, and .claude-file is not a folder.
  Folder(".claude-team", false);
  Folder(".claude", true);
  fake.tmp().Write("home/.claude-file", "");
  // Here the marker is itself a folder. It still counts, because only its existence is tested.
  fs::create_directories(fs::path(fake.home()) / ".claude-dir/.claude.json");
  EXPECT_THAT(AccountNames(fake.home()), ElementsAre("a", "b", "dir"));
  EXPECT_THAT(AccountNames(fake.home() + "/missing"), IsEmpty());

  Adapter adapter({});
  EXPECT_TRUE(adapter.CheckAccount("a"));
  // The folder .claude-team exists, but without its marker the account is refused.
  auto refused = adapter.CheckAccount("team");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "this machine has no Claude account called team; sign it in on the machine's page in the console");
}

TEST_F(AccountsTest, FoldersMoveWithTheConfigVariableButNamedAccountsStay) {
  EXPECT_EQ(AccountDir(fake.home(), ""), fake.home() + "/.claude");
  EXPECT_EQ(StateFile(fake.home()), fake.home() + "/.claude.json");
  testutil::ScopedEnv config("CLAUDE_CONFIG_DIR", "/cfg/claude");
  EXPECT_EQ(AccountDir(fake.home(), ""), "/cfg/claude");
  // The state file changes its place relative to the folder: by default it lies beside .claude,
  // with the variable set it lies inside the configured folder.
  EXPECT_EQ(StateFile(fake.home()), "/cfg/claude/.claude.json");
  EXPECT_EQ(AccountDir(fake.home(), "work"), fake.home() + "/.claude-work");
  // The variable set above does not leak in: a named account gets its own folder under home.
  EXPECT_THAT(AccountEnv("work"), ElementsAre("CLAUDE_CONFIG_DIR=" + fake.home() + "/.claude-work"));
  EXPECT_THAT(AccountEnv(""), IsEmpty());
}

TEST_F(AccountsTest, AccountListStartsWithTheDefaultOnlyWhenThereAreNamedOnes) {
  Adapter adapter({});
  SignedIn(".claude", "me@example.com");
  // The default is signed in, yet the list is empty as long as no named account exists.
  EXPECT_THAT(adapter.Accounts(base::Background()), IsEmpty());

  Folder(".claude-b", true);
  Folder(".claude-a", true);
  SignedIn(".claude-b", "b@example.com");
  // A signed-out answer that still carries an e-mail; the expected entry for a has a name and
  // nothing else.
  fake.tmp().Write("home/.claude-a/auth-status.json", R"({"loggedIn":false,"email":"old@example.com"})");
  EXPECT_THAT(adapter.Accounts(base::Background()),
              ElementsAre(protocol::AgentAccount{.name = "", .email = "me@example.com", .logged_in = true},
                          protocol::AgentAccount{.name = "a"},
                          protocol::AgentAccount{.name = "b", .email = "b@example.com", .logged_in = true}));
}

TEST_F(AccountsTest, PreparingAnAccountLinksOnlyWhatItLacks) {
  fake.tmp().Write("home/.claude/settings.json", "{}");
  fake.tmp().Write("home/.claude/CLAUDE.md", "# rules");
  fs::create_directories(fs::path(fake.home()) / ".claude/skills");
  // This account already has its own settings.json, which has to survive as a regular file.
  fake.tmp().Write("home/.claude-work/settings.json", R"({"own":true})");

  PreparedAccount fresh = PrepareAccount(fake.home(), "fresh");
  ASSERT_TRUE(fresh.status) << fresh.status.error().Message();
  // agents and commands are missing from the default folder, so no link is made for them.
  EXPECT_THAT(fresh.linked, ElementsAre("CLAUDE.md", "settings.json", "skills"));
  EXPECT_EQ(fs::status(fs::path(fake.home()) / ".claude-fresh").permissions() & fs::perms::all, fs::perms::owner_all);

  PreparedAccount prepared = PrepareAccount(fake.home(), "work");
  ASSERT_TRUE(prepared.status) << prepared.status.error().Message();
  EXPECT_THAT(prepared.linked, ElementsAre("CLAUDE.md", "skills"));
  const fs::path dir = fs::path(fake.home()) / ".claude-work";
  EXPECT_EQ(fs::read_symlink(dir / "skills"), fs::path(fake.home()) / ".claude/skills");
  EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));

  // A link that cannot be made ends the call with what was linked.
  fs::remove(dir / "CLAUDE.md");
  // With both links gone and the folder read-only, the next call must create CLAUDE.md first and
  // fails there, so nothing is linked.
  fs::remove(dir / "skills");
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  prepared = PrepareAccount(fake.home(), "work");
  // Restored before the checks, because a failing ASSERT leaves the test at once.
  fs::permissions(dir, fs::perms::owner_all);
  // Root may write despite the permission bits, so the call does not fail for it and there is no
  // error to check.
  if (geteuid() != 0) {
    ASSERT_FALSE(prepared.status);
    EXPECT_THAT(prepared.status.error().Message(), ::testing::StartsWith("symlink " + fake.home() + "/.claude/CLAUDE.md "));
    EXPECT_THAT(prepared.linked, IsEmpty());
  }
}

TEST_F(AccountsTest, ModelsComeFromTheStateFile) {
  Adapter adapter({});
  EXPECT_EQ(adapter.Models(base::Background()),
            (workers::ModelList{{"opus", "sonnet", "haiku"}, "opus"}));

  fake.tmp().Write("home/.claude.json", R"({
    "additionalModelOptionsCache": [{"value": "claude-opus-4-1"}, {"value": "sonnet"}, {"value": ""}, {"value": "sonnet"}],
    "additionalModelCostsCache": {"claude-haiku-4-5": {"in": 1}, "sonnet": 2}
  })");
  // Traced: claude-opus-4-1 replaces the alias opus and claude-haiku-4-5 replaces haiku, while
  // sonnet has no longer name and stays. Empty and repeated values vanish. The default follows
  // from opus to the name that replaced it.
  EXPECT_EQ(adapter.Models(base::Background()),
            (workers::ModelList{{"sonnet", "claude-opus-4-1", "claude-haiku-4-5"}, "claude-opus-4-1"}));
  // A model set in the adapter's options comes before the default worked out from the file.
  EXPECT_EQ(Adapter({.model = "sonnet"}).Models(base::Background()).default_model, "sonnet");

  // A state file that cannot be parsed gives the built-in list again, not an error.
  fake.tmp().Write("home/.claude.json", "not json");
  EXPECT_EQ(adapter.Models(base::Background()).models, (std::vector<std::string>{"opus", "sonnet", "haiku"}));
}

TEST(MergeModelsTest, RefinedAliasesGiveWay) {
  // opus-4 pushes out opus, and x-haiku-y pushes out haiku although the alias sits in the middle
  // of the name. Listing the bare aliases as extras does not bring them back.
  EXPECT_THAT(MergeModels(kBuiltInModels, {"opus", "opus-4", "x-haiku-y", "haiku"}),
              ElementsAre("sonnet", "opus-4", "x-haiku-y"));
  EXPECT_THAT(AccountModels(R"({"additionalModelCostsCache": {"b": 1, "a": 2}})"), ElementsAre("a", "b"));
  // An object where a list is expected yields no models.
  EXPECT_THAT(AccountModels(R"({"additionalModelOptionsCache": {"value": "x"}})"), IsEmpty());
}

TEST_F(AccountsTest, TitlesReadTranscriptsOfEveryAccount) {
  Adapter adapter({});
  EXPECT_EQ(adapter.SessionTitle("s1"), "");
  // The last ai-title wins, and a line that is not JSON is skipped without ending the reading.
  fake.tmp().Write("home/.claude/projects/-w-a/s1.jsonl",
                   "{\"type\":\"ai-title\",\"aiTitle\":\"First\"}\nnot json\n{\"type\":\"ai-title\",\"aiTitle\":\"Later\"}\n");
  EXPECT_EQ(adapter.SessionTitle("s1"), "Later");
  // A custom title outranks AI titles, even one written after it, and a later empty custom title
  // does not clear it.
  fake.tmp().Write("home/.claude/projects/-w-a/s1.jsonl",
                   "{\"type\":\"ai-title\",\"aiTitle\":\"Made\"}\n{\"type\":\"custom-title\",\"customTitle\":\"Mine\"}\n"
                   "{\"type\":\"ai-title\",\"aiTitle\":\"Made later\"}\n{\"type\":\"custom-title\",\"customTitle\":\"\"}");
  EXPECT_EQ(adapter.SessionTitle("s1"), "Mine");

  // A named account's transcript is found too; the id is never a pattern.
  Folder(".claude-work", true);
  fake.tmp().Write("home/.claude-work/projects/-w-b/s2.jsonl", R"({"type":"custom-title","customTitle":"Work"})");
  EXPECT_EQ(adapter.SessionTitle("s2"), "Work");
  // As a pattern this would match both s1 and s2.
  EXPECT_EQ(adapter.SessionTitle("s*"), "");
  // Appended to a projects folder, this would lead back to the s2 transcript, so an id containing
  // a path must find nothing.
  EXPECT_EQ(adapter.SessionTitle("../projects/-w-b/s2"), "");
}

TEST(TitleFromTranscriptTest, ALineOverTheLimitEndsTheReading) {
  // The middle line is 9 MiB long (9 << 20 bytes). Reading stops there, but the title found before
  // it is kept.
  std::istringstream in("{\"type\":\"ai-title\",\"aiTitle\":\"Kept\"}\n" + std::string(9 << 20, 'x') +
                        "\n{\"type\":\"ai-title\",\"aiTitle\":\"Never read\"}\n");
  EXPECT_EQ(TitleFromTranscript(in), "Kept");
  // A last line without a newline still counts.
  std::istringstream last_line_without_end("{\"type\":\"ai-title\",\"aiTitle\":\"End\"}");
  EXPECT_EQ(TitleFromTranscript(last_line_without_end), "End");
}

TEST_F(AccountsTest, LoginReadsTheStatusWhateverTheExitStatus) {
  Adapter adapter({});
  auto login = adapter.Login(base::Background());
  // No answer is staged yet, so there is nothing to parse and Login fails, unlike Accounts, which
  // would list such an account as signed out.
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().Message(), "could not read `claude auth status`");
  SignedIn(".claude", "me@example.com");
  login = adapter.Login(base::Background());
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(*login, (cliworker::Login{true, "claude.ai"}));
  // Being signed out is a successful result holding false; only an unreadable status is an error.
  auto signed_out = ParseAuthStatus(R"({"loggedIn":false,"authMethod":"none"})");
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(*signed_out, (cliworker::Login{false, "none"}));
}

}  // namespace
}  // namespace vorn::claude
