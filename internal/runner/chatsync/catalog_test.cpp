/*
 * Drives a real catalog over a temporary home folder. Each test writes runner.json, checkouts and
 * transcript lines to disk, has the catalog act on them through Refresh, Bind, Run or Explain, and
 * checks what it publishes or writes. Most of them build on Fixture, which passes the folders in
 * as Settings. The tests of New and ForStart set environment variables instead, because those
 * functions take their folders from there.
 */
#include "internal/runner/chatsync/catalog.h"
#include "internal/runner/chatsync/service.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/runner/localchats/localchats.h"
#include "internal/testutil/testutil.h"

namespace vorn::chatsync {
namespace {

namespace fs = std::filesystem;

// The doubled braces are fmt's escapes for literal ones. The arguments go in without JSON
// escaping, so a quote or backslash in them would break the line.
std::string UserLine(std::string_view session, std::string_view cwd, std::string_view text) {
  return fmt::format(
      R"({{"type":"user","sessionId":"{}","cwd":"{}","entrypoint":"cli","timestamp":"2024-05-01T10:00:00Z","message":{{"content":"{}"}}}})"
      "\n",
      session, cwd, text);
}

// The order of the members matters: home and the paths built on it are initialised from dir, and
// the catalog, declared last, is destroyed first, while its folders still exist.
struct Fixture {
  testutil::TempDir dir;
  std::string home = dir.str();
  std::string app = home + "/dev/app";
  std::string worktrees = home + "/vorn/worktrees";
  std::shared_ptr<Sessions> sessions = FileSessions(home + "/vorn/sessions");
  std::unique_ptr<Catalog> catalog;

  explicit Fixture(Remotes remotes = nullptr, std::function<std::vector<std::string>(const std::string&)> checkouts = nullptr) {
    fs::create_directories(app + "/.git");
    fs::create_directories(home + "/code/lib/.git");
    fs::create_directories(worktrees);
    dir.Write("dev/app/public/favicon.svg", "<svg/>");
    // "gone" has an empty path: a project that is configured but has no folder on this machine.
    Config(R"({"repos":{"app":")" + app + R"(","gone":""}})");
    Settings s;
    s.worktree_root = worktrees;
    s.config_file = home + "/vorn/runner.json";
    s.cache_file = home + "/vorn/chats-cache.json";
    s.claude_dir = home + "/.claude";
    s.codex_home = home + "/.codex";
    s.home = home;
    // Replaces the search of the usual folders, so the suggestions depend on nothing but this one
    // checkout, or on what the test passes in.
    s.find_checkouts = checkouts ? checkouts : [](const std::string& h) {
      return std::vector<std::string>{h + "/code/lib"};
    };
    catalog = std::make_unique<Catalog>(s, sessions, std::move(remotes));
  }
  void Config(const std::string& json) const { dir.Write("vorn/runner.json", json); }
  // Writes a one-line transcript where Claude Code would keep a chat held in cwd, and returns its
  // path. projects_rel chooses the account, for example ".claude/projects" or
  // ".claude-work/projects".
  fs::path Claude(const std::string& projects_rel, const std::string& id, const std::string& cwd) const {
    return dir.Write(projects_rel + "/" + localchats::ClaudeProjectDir(cwd) + "/" + id + ".jsonl",
                     UserLine(id, cwd, "hello"));
  }
};

// A missing list and an empty one both give an empty vector, so a test that must tell them apart
// checks has_value itself.
std::vector<std::string> Ids(const std::optional<std::vector<protocol::LocalChat>>& chats) {
  std::vector<std::string> out;
  for (const auto& c : chats.value_or(std::vector<protocol::LocalChat>{})) out.push_back(c.session_id);
  return out;
}

// s1 ran below the configured project app, so it is listed. s2 ran in code/lib, a checkout that
// runner.json does not name, so it stays off the list and counts as the one chat of the suggestion
// "lib" instead.
TEST(Catalog, PublishesChatsProjectsAndSuggestions) {
  Fixture f([] { return std::vector<localchats::Remote>{{"acme/tool", "me"}}; });
  f.Claude(".claude/projects", "s1", f.app + "/src");
  f.Claude(".claude/projects", "s2", f.home + "/code/lib");
  EXPECT_FALSE(f.catalog->Get().has_value());
  EXPECT_FALSE(f.catalog->Repos().has_value());
  EXPECT_FALSE(f.catalog->Suggestion("lib").has_value());

  f.catalog->Refresh();
  EXPECT_EQ(Ids(f.catalog->Get()), std::vector<std::string>{"s1"});
  auto repos = f.catalog->Repos();
  ASSERT_TRUE(repos.has_value());
  EXPECT_EQ(repos->repos, (std::vector<std::string>{"app", "gone"}));
  EXPECT_EQ(repos->approval, "console");
  // Only app can have a logo, from its public/favicon.svg; "gone" has no folder to search.
  ASSERT_EQ(repos->logos.size(), 1u);
  EXPECT_TRUE(repos->logos["app"].starts_with("data:image/svg+xml;base64,"));
  ASSERT_EQ(repos->suggested->size(), 2u);
  EXPECT_EQ((*repos->suggested)[0].name, "lib");
  EXPECT_EQ((*repos->suggested)[0].path, "~/code/lib");
  EXPECT_EQ((*repos->suggested)[0].chats, 1);
  EXPECT_EQ((*repos->suggested)[1].remote, "acme/tool");
  auto lib = f.catalog->Suggestion("lib");
  ASSERT_TRUE(lib.has_value());
  // The published path is shortened with "~", while the suggestion kept for lookups by name holds
  // the absolute one.
  EXPECT_EQ(lib->full_path, f.home + "/code/lib");
  EXPECT_TRUE(fs::exists(f.home + "/vorn/chats-cache.json"));
}

// The greeting, the "can you" and the second sentence fall away, and the first letter is raised.
TEST(Catalog, AChatWithoutTitleIsTitledFromItsPromptLikeAJob) {
  Fixture f;
  const std::string cwd = f.app + "/src";
  f.dir.Write(".claude/projects/" + localchats::ClaudeProjectDir(cwd) + "/s1.jsonl",
              UserLine("s1", cwd, "hi, can you fix the login page? It crashes."));
  f.catalog->Refresh();
  auto chats = f.catalog->Get();
  ASSERT_TRUE(chats && chats->size() == 1);
  EXPECT_EQ((*chats)[0].title, "Fix the login page");
}

TEST(Catalog, KeepsThePreviousRecordsWhenSettingsDoNotRead) {
  Fixture f;
  f.Claude(".claude/projects", "s1", f.app);
  f.catalog->Refresh();
  auto before = f.catalog->Repos();
  f.Config("{not json");
  // s2 is written only after the settings break. Had the second refresh published anything, s2
  // would show up beside s1.
  f.Claude(".claude/projects", "s2", f.app);
  f.catalog->Refresh();
  EXPECT_EQ(Ids(f.catalog->Get()), std::vector<std::string>{"s1"});
  EXPECT_EQ(f.catalog->Repos(), before);
  // Explain reports the failure that Refresh passes over silently.
  EXPECT_FALSE(f.catalog->Explain().has_value());
}

// Each value is a fragment with its own leading comma, so the empty one still makes valid JSON,
// with the setting absent. The comparison respects case: "LOCAL" counts as console.
TEST(Catalog, ApprovalModeIsLocalOnlyWhenExactlyLocal) {
  for (auto [value, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "console"}, {R"(,"project_approvals":"LOCAL")", "console"}, {R"(,"project_approvals":"local")", "local"}}) {
    // A fresh fixture per round, so that a record left from the round before cannot satisfy the
    // check.
    Fixture f;
    f.Config(R"({"repos":{})" + value + "}");
    f.catalog->Refresh();
    EXPECT_EQ(f.catalog->Repos()->approval, want) << value;
  }
}

TEST(Catalog, BindingAClaudeChatCopiesItForTheJob) {
  Fixture f;
  fs::path src = f.Claude(".claude/projects", "s1", f.app);
  f.catalog->Refresh();
  ASSERT_EQ(Ids(f.catalog->Get()), std::vector<std::string>{"s1"});
  auto located = f.catalog->Locate("claude", "s1");
  ASSERT_TRUE(located.has_value());

  const std::string worktree = f.worktrees + "/job_1";
  ASSERT_TRUE(f.catalog->Bind("claude", "job_1", "s1", located->path, worktree));
  const fs::path copy = f.home + "/.claude/projects/" + localchats::ClaudeProjectDir(worktree) + "/s1.jsonl";
  EXPECT_EQ(testutil::ReadFile(copy), testutil::ReadFile(src));
  // The mask drops the special mode bits; what remains must be 0600, readable by the owner alone.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The store keeps one file per agent and job, with a newline after the id; BoundSession returns
  // the id without it.
  EXPECT_EQ(testutil::ReadFile(f.home + "/vorn/sessions/claude/job_1"), "s1\n");
  EXPECT_EQ(f.catalog->BoundSession("claude", "job_1"), "s1");
  // The refresh the bind starts drops the chat from the list.
  ASSERT_TRUE(f.catalog->RefreshSoon().WaitFor(testutil::kDrivenWait));
  EXPECT_TRUE(Ids(f.catalog->Get()).empty());

  // Binding again from the copy itself leaves it intact.
  ASSERT_TRUE(f.catalog->Bind("claude", "job_1", "s1", copy.string(), worktree));
  EXPECT_EQ(testutil::ReadFile(copy), testutil::ReadFile(src));
}

TEST(Catalog, BindingKeepsAnExtraAccountsChatInItsFolder) {
  Fixture f;
  // An extra account: a folder .claude-work with its .claude.json.
  f.dir.Write(".claude-work/.claude.json", "{}");
  fs::path src = f.Claude(".claude-work/projects", "w1", f.app);
  // No Refresh comes first, so Bind has to find the account without the help of an earlier scan.
  ASSERT_TRUE(f.catalog->Bind("claude", "job_2", "w1", src.string(), f.worktrees + "/job_2"));
  EXPECT_TRUE(fs::exists(f.home + "/.claude-work/projects/" + localchats::ClaudeProjectDir(f.worktrees + "/job_2") + "/w1.jsonl"));
  EXPECT_FALSE(fs::exists(f.home + "/.claude/projects/" + localchats::ClaudeProjectDir(f.worktrees + "/job_2")));
}

// Walks through how far Bind gets before it stops. The order is visible in what BoundSession
// returns afterwards: nothing for a refused id, the new id when only the copy failed.
TEST(Catalog, BindingFailures) {
  Fixture f;
  // Codex: the id is stored, nothing copied.
  ASSERT_TRUE(f.catalog->Bind("codex", "job_3", "t-1", "/nowhere/rollout.jsonl", f.worktrees + "/job_3"));
  EXPECT_EQ(f.catalog->BoundSession("codex", "job_3"), "t-1");
  // A job id the store refuses stops before anything else.
  auto bad = f.catalog->Bind("claude", "../x", "s1", "/nowhere", f.worktrees);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid worker or job id");
  // A session id that is not a plain file name is refused.
  EXPECT_FALSE(f.catalog->Bind("claude", "job_4", "../../escape", "/nowhere", f.worktrees).has_value());
  // The session id is refused before the store is written, so job_4 stays unbound, unlike job_5
  // below.
  EXPECT_FALSE(f.catalog->BoundSession("claude", "job_4").has_value());
  // A transcript that cannot be read fails after the id was stored.
  EXPECT_FALSE(f.catalog->Bind("claude", "job_5", "s9", f.home + "/missing.jsonl", f.worktrees).has_value());
  EXPECT_EQ(f.catalog->BoundSession("claude", "job_5"), "s9");
  auto gone = f.catalog->Locate("claude", "nope");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "that chat is no longer on this machine");
}

// The checkout search blocks inside the refresh until release closes. Run must therefore return
// while its refresh is still stuck; if it waited for the refresh, the wait on returned would time
// out.
TEST(Catalog, RunReturnsWhenItsContextEndsDuringARefresh) {
  // Declared before the fixture so that they outlive the catalog, whose refresh still uses them
  // after Run has returned.
  base::Event entered, release;
  Fixture f(nullptr, [&](const std::string&) {
    entered.Close();
    release.Wait();
    return std::vector<std::string>{};
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Event returned;
  std::jthread loop([&, ctx = ctx] {
    (void)f.catalog->Run(ctx);
    returned.Close();
  });
  // Cancelling before the refresh has reached the search would test a different case, so the test
  // waits for it to get there.
  ASSERT_TRUE(entered.WaitFor(testutil::kDrivenWait));
  cancel();
  EXPECT_TRUE(returned.WaitFor(testutil::kDrivenWait));
  // Lets the refresh that was left behind finish.
  release.Close();
}

TEST(Catalog, FoldersFollowTheEnvironment) {
  testutil::TempDir dir;
  testutil::ScopedEnv home("HOME", dir.str().c_str());
  testutil::ScopedEnv claude("CLAUDE_CONFIG_DIR", (dir.str() + "/cc").c_str());
  // nullptr stands for an unset variable, so the Codex folder falls back to .codex below HOME,
  // while CLAUDE_CONFIG_DIR overrides .claude.
  testutil::ScopedEnv codex("CODEX_HOME", nullptr);
  testutil::ScopedEnv vorn("QUORVANE_HOME", (dir.str() + "/vorn").c_str());
  dir.Write("vorn/runner.json", R"({"repos":{}})");
  auto catalog = Catalog::New(dir.str() + "/wt", FileSessions(dir.str() + "/s"), nullptr);
  EXPECT_EQ(catalog->ClaudeProjects(), dir.str() + "/cc/projects");
  EXPECT_EQ(catalog->AgentSkillDirs(), (std::vector<std::string>{dir.str() + "/cc/skills", dir.str() + "/.codex/skills"}));
  auto explained = catalog->Explain();
  ASSERT_TRUE(explained.has_value());
  // The ends of the list are fixed: the default Claude Code folder comes first and Codex's last,
  // with extra accounts between them.
  EXPECT_EQ(explained->searched.front(), dir.str() + "/cc/projects");
  EXPECT_EQ(explained->searched.back(), dir.str() + "/.codex/sessions");
}

}  // namespace
}  // namespace vorn::chatsync

namespace vorn::chatsync {
namespace {

// Runs the same folders unpaired and then paired. Pairing empties the chat list only; the projects
// are published either way.
TEST(ForStart, APairedMachineListsNoChats) {
  testutil::TempDir dir;
  testutil::ScopedEnv home("HOME", dir.str().c_str());
  testutil::ScopedEnv claude("CLAUDE_CONFIG_DIR", nullptr);
  testutil::ScopedEnv vorn("QUORVANE_HOME", (dir.str() + "/vorn").c_str());
  dir.Write("dev/app/.git/HEAD", "");
  dir.Write("vorn/runner.json", R"({"repos":{"app":")" + dir.str() + R"(/dev/app"}})");
  // The folder is plain "x", not the name ClaudeProjectDir gives for the cwd, and the chat is
  // still listed when unpaired, so the listing does not hang on the folder's name.
  dir.Write(".claude/projects/x/s1.jsonl", UserLine("s1", dir.str() + "/dev/app", "hi"));
  for (bool paired : {false, true}) {
    StartParts parts = ForStart(dir.str() + "/wt", paired, nullptr);
    // The config passed here is empty, yet app appears below: the refresh reads runner.json itself
    // and ignores the argument.
    parts.set_config(base::Background(), localconfig::Config{});
    EXPECT_EQ(parts.chats()->size(), paired ? 0u : 1u);
    EXPECT_EQ(parts.repos()->repos, std::vector<std::string>{"app"});
  }
}

}  // namespace
}  // namespace vorn::chatsync
