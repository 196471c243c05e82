/*
 * Checks how front matter is parsed, how the folders of each agent are merged into one list, and
 * when a list is worth sending. The listing tests share a fixture that fills a temporary worktree
 * and home before each test and clears CLAUDE_CONFIG_DIR, so the machine's own settings cannot
 * change the result. Expected entries come from two helpers that differ only in the kind they set.
 * The update test works on hand-made journal events and needs no files.
 */
#include "internal/runner/slashcommands/slashcommands.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/testutil/testutil.h"

namespace vorn::slashcommands {
namespace {

namespace fs = std::filesystem;
using protocol::SlashCommand;
using ::testing::ElementsAre;
using ::testing::Optional;

SlashCommand Cmd(std::string name, std::string desc, std::string source) {
  return {std::move(name), std::move(desc), "command", std::move(source)};
}
SlashCommand Skill(std::string name, std::string desc, std::string source) {
  return {std::move(name), std::move(desc), "skill", std::move(source)};
}

TEST(FrontMatter, KeysQuotesHeadingsAndLimits) {
  testutil::TempDir dir;
  // The long case is 200 bytes: 150 letters, 10 spaces, 40 letters. A cut at kMaxDescriptionBytes
  // (160) ends just after the spaces, and the expected text has them trimmed before the ellipsis.
  // In the last case the "b" line is three bytes over kMaxLineBytes, so neither it nor "c" is
  // kept, while "a", read earlier, survives.
  struct Case {
    std::string name, content;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"keys", "---\nname: \"deploy\"\ndescription: 'Ship it'\n  nested: skipped\nno colon\n---\n# Body\n",
       {{"name", "deploy"}, {"description", "Ship it"}}},
      {"tab-indented line counts", "---\n\tkey: v\n---\n", {{"key", "v"}}},
      {"heading as description", "\n\n##  Build the app\nmore\n", {{"description", "Build the app"}}},
      {"empty description from body", "---\nname: x\ndescription:\n---\n\nFrom body\n",
       {{"name", "x"}, {"description", "From body"}}},
      {"unclosed front matter", "---\nname: x\n\nbody line\n", {{"name", "x"}}},
      {"later key wins", "---\na: 1\na: 2\n---\n", {{"a", "2"}}},
      {"long", std::string(150, 'a') + "          " + std::string(40, 'b') + "\n",
       {{"description", std::string(150, 'a') + "…"}}},
      {"over-long line ends the reading", "---\na: 1\nb: " + std::string(kMaxLineBytes, 'x') + "\nc: 3\n---\n",
       {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    fs::path f = dir.Write(c.name + ".md", c.content);
    // The whole map is compared, so an unexpected extra key fails a case as well as a missing one.
    EXPECT_THAT(ReadFrontMatter(f), Optional(c.want)) << c.name;
  }
  EXPECT_EQ(ReadFrontMatter((dir.path() / "missing.md").string()), std::nullopt);
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folder and front matter disagree on the name here; the listing expects the front matter's,
    // and the folder's for the skill below, which gives none.
    wt_.Write(".claude/skills/review/SKILL.md", "---\nname: \"code-review\"\ndescription: Review it\n---\n");
    wt_.Write(".claude/skills/plain/SKILL.md", "---\ndescription: no name\n---\n");
    // Hidden by the exact value "false"; the capitalised "False" of the next skill leaves it
    // listed.
    wt_.Write(".claude/skills/hidden/SKILL.md", "---\nuser-invocable: false\n---\n");
    wt_.Write(".claude/skills/shown/SKILL.md", "---\nuser-invocable: False\n---\n");
    wt_.Write(".claude/skills/empty/README.md", "no skill file\n");
    wt_.Write(".claude/commands/build.md", "# Project build\n");
    wt_.Write(".claude/commands/frontend/test.md", "Run UI tests\n");
    wt_.Write(".claude/commands/notes.txt", "ignored\n");
    // Shares its name with the project's command, so it must lose to that one.
    home_.Write(".claude/commands/build.md", "# User build\n");
    home_.Write(".claude/commands/mine.md", "Mine\n");
    home_.Write("plugins/tools/commands/lint.md", "Lint all\n");
    // The first "tools" install has no path, so the second supplies it, and the name and prefix
    // are the part before "@". An empty path and a value that is no list add nothing and do not
    // spoil the other entries.
    home_.Write(".claude/plugins/installed_plugins.json",
                R"({"plugins":{"tools@market":[{"version":"1"},{"installPath":")" + (home_.path() / "plugins/tools").string() +
                    R"("}],"broken@x":{"installPath":""},"odd":3}})");
    home_.Write(".codex/prompts/fix.md", "Fix it\n");
    home_.Write(".cursor/commands/c.md", "C\n");
  }
  testutil::TempDir wt_, home_;
  testutil::ScopedEnv no_config_{"CLAUDE_CONFIG_DIR", nullptr};
};

TEST_F(Listing, EachAgentsFoldersFirstOfANameWinsSortedByName) {
  EXPECT_THAT(SlashCommands("claude", home_.str(), wt_.str()),
              ElementsAre(Cmd("build", "Project build", "project"), Skill("code-review", "Review it", "project"),
                          Cmd("frontend:test", "Run UI tests", "project"), Cmd("mine", "Mine", "user"),
                          Skill("plain", "no name", "project"), Skill("shown", "", "project"),
                          Cmd("tools:lint", "Lint all", "tools")));
  EXPECT_THAT(SlashCommands("codex", home_.str(), wt_.str()), ElementsAre(Cmd("prompts:fix", "Fix it", "user")));
  EXPECT_THAT(SlashCommands("cursor-agent", home_.str(), wt_.str()), ElementsAre(Cmd("c", "C", "user")));
  // Agent names match by exact case; an unknown one gets an empty list.
  EXPECT_TRUE(SlashCommands("Claude", home_.str(), wt_.str()).empty());

  // The folder does not exist, so of the seven entries above "mine" and "tools:lint" drop out and
  // the five project ones stay.
  testutil::ScopedEnv config("CLAUDE_CONFIG_DIR", (home_.path() / "elsewhere").c_str());
  EXPECT_THAT(SlashCommands("claude", home_.str(), wt_.str()).size(), 5u) << "user folders come from CLAUDE_CONFIG_DIR";
}

TEST_F(Listing, ProjectFilesLinkedOutOfTheWorktreeAreNotRead) {
  fs::path secret = home_.Write("netrc", "machine github.com login me password hunter2\n");
  // The link sits in the worktree but resolves into the home folder, which is outside it.
  fs::create_symlink(secret, wt_.path() / ".claude/commands/leak.md");
  for (const SlashCommand& c : SlashCommands("claude", home_.str(), wt_.str())) {
    EXPECT_NE(c.name, "leak");
    EXPECT_EQ(c.description.find("hunter2"), std::string::npos);
  }
}

protocol::JobEvent CommandsEvent(const std::string& payload) {
  protocol::JobEvent e;
  e.type = protocol::EventType::kCommands;
  e.payload.bytes = payload;
  return e;
}

TEST(Update, SentOnlyWhenTheListChanged) {
  std::vector<SlashCommand> list = {Cmd("a", "", "user")};
  EXPECT_EQ(Update({}, {}), std::nullopt) << "an empty first list sends nothing";
  auto first = Update({}, list);
  ASSERT_TRUE(first);
  // The payload is fed back as the journal would hold it, so the comparison runs against real
  // encoded JSON.
  std::vector<protocol::JobEvent> events = {CommandsEvent(*base::ToJSON(*first))};
  EXPECT_EQ(Update(events, list), std::nullopt);
  // Once a non-empty list was sent, an empty one is a change and must go out.
  auto emptied = Update(events, {});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(*base::ToJSON(*emptied), R"({"commands":[]})");
  // The older event still carries this very list, so a result here shows that only the newest
  // event is consulted.
  events.push_back(CommandsEvent("not json"));
  EXPECT_TRUE(Update(events, list)) << "an undecodable newest event counts as different";
}

}  // namespace
}  // namespace vorn::slashcommands
