/*
 * Runs a real Scanner over transcripts written to a temporary home folder and checks what it
 * reads, caches, lists and finds. Small builders make single JSON lines in the shape of each
 * program's transcripts, and the fixture puts them where the scanner looks. Some tests hand
 * Summary a ChatFile made from a fresh stat, change the file and ask again, so that the answer
 * shows whether old bytes were read again or came from the cache. The others let List, Explain,
 * Locate or Transcript find the files, which must be on disk before the call.
 */
#include "internal/runner/localchats/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/runner/localchats/localchats.h"
#include "internal/testutil/testutil.h"

namespace vorn::localchats {
namespace {

namespace fs = std::filesystem;

// The arguments go into the JSON unescaped, so a quote, backslash or line break in them would
// spoil the line. The closing newline matters: the scanner counts a line as read once it is
// complete.
std::string UserLine(std::string_view session, std::string_view cwd, std::string_view text,
                     std::string_view ts = "2024-05-01T10:00:00Z", std::string_view entry = "cli") {
  return fmt::format(
      R"({{"type":"user","sessionId":"{}","cwd":"{}","entrypoint":"{}","timestamp":"{}","message":{{"content":"{}"}}}})"
      "\n",
      session, cwd, entry, ts, text);
}

std::string AssistantLine(std::string_view ts = "2024-05-01T10:01:00Z") {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","message":{{"content":[{{"type":"text","text":"ok"}}]}}}})"
      "\n",
      ts);
}

std::string CodexMeta(std::string_view id, std::string_view cwd) {
  return fmt::format(
      R"({{"type":"session_meta","timestamp":"2024-05-02T10:00:00Z","payload":{{"id":"{}","cwd":"{}"}}}})"
      "\n",
      id, cwd);
}

std::string CodexUser(std::string_view text, std::string_view ts = "2024-05-02T10:00:00Z") {
  return fmt::format(
      R"({{"type":"response_item","timestamp":"{}","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}}}})"
      "\n",
      ts, text);
}

void Append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << text;
}

// A home with Claude Code's and Codex's folders, a project and a worktree root.
struct Fixture {
  // Declared first because the strings below are built from it in declaration order; it is also
  // destroyed last, after the scanner.
  testutil::TempDir dir;
  std::string home = dir.str();
  std::string projects = home + "/.claude/projects";
  std::string codex = home + "/.codex";
  std::string app = home + "/dev/app";
  std::string worktrees = home + "/vorn/worktrees";
  Scanner scanner;

  Fixture() {
    fs::create_directories(app + "/.git");
    fs::create_directories(projects);
    fs::create_directories(worktrees);
    scanner.claude_projects = projects;
    scanner.codex_home = codex;
    scanner.worktree_root = worktrees;
    scanner.cache_file = home + "/vorn/chats-cache.json";
  }

  fs::path Claude(const std::string& folder, const std::string& id, const std::string& text) const {
    return dir.Write(fs::relative(projects, home).string() + "/" + ClaudeProjectDir(folder) + "/" + id + ".jsonl",
                     text);
  }
  fs::path Codex(const std::string& name, const std::string& text) const {
    return dir.Write(".codex/sessions/2024/05/02/" + name, text);
  }
  std::vector<Repo> Repos() const { return {{"app", app}}; }
  // Describes the file as it is now. The scanner compares time and size with its cache entry, so a
  // test has to call this again after each write.
  ChatFile File(const fs::path& p, std::string agent = "claude") const {
    struct stat st;
    ::stat(p.c_str(), &st);
    return {agent, p.string(), base::ModTime(st), int64_t(st.st_size), ""};
  }
};

TEST(Scanner, ReadsOnlyWhatWasAppended) {
  Fixture f;
  const std::string first = UserLine("s1", f.app, "aaaa");
  fs::path p = f.Claude(f.app, "s1", first + AssistantLine());
  auto meta = f.scanner.Summary(f.File(p));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->messages, 2);
  const int64_t offset = f.scanner.Cached(p.string())->offset;
  EXPECT_EQ(offset, static_cast<int64_t>(fs::file_size(p)));

  // Rewrite the first line in place (same length): a reader starting over
  // would now see "bbbb" as the first prompt.
  {
    std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(first.find("aaaa")));
    io << "bbbb";
  }
  const std::string three = UserLine("s1", f.app, "next") + AssistantLine() + UserLine("s1", f.app, "more");
  Append(p, three);
  meta = f.scanner.Summary(f.File(p));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->first_prompt, "aaaa");
  // Two cached messages plus three appended ones. Reading the old lines again on top of the cached
  // summary would give 7.
  EXPECT_EQ(meta->messages, 5);
  EXPECT_EQ(f.scanner.Cached(p.string())->offset, offset + static_cast<int64_t>(three.size()));
}

TEST(Scanner, WaitsForAnIncompleteLastLine) {
  Fixture f;
  const std::string line = UserLine("s1", f.app, "hi");
  // The file ends 20 bytes into the assistant line, without a newline. The offset stays at the end
  // of the user line, so the next read gets the assistant line whole.
  fs::path p = f.Claude(f.app, "s1", line + AssistantLine().substr(0, 20));
  EXPECT_EQ(f.scanner.Summary(f.File(p))->messages, 1);
  EXPECT_EQ(f.scanner.Cached(p.string())->offset, static_cast<int64_t>(line.size()));
  Append(p, AssistantLine().substr(20));
  EXPECT_EQ(f.scanner.Summary(f.File(p))->messages, 2);
}

TEST(Scanner, StartsAfreshWhenTheFileShrankOrTheEntryIsOld) {
  Fixture f;
  fs::path p = f.Claude(f.app, "s1", UserLine("s1", f.app, "one") + AssistantLine() + AssistantLine());
  EXPECT_EQ(f.scanner.Summary(f.File(p))->messages, 3);
  // One line replaces three, so the file is now shorter than the cached offset and cannot be read
  // on from there. The summary is rebuilt: the old count and prompt must both be gone.
  f.dir.Write(fs::relative(p, f.home).string(), UserLine("s1", f.app, "two"));
  auto meta = f.scanner.Summary(f.File(p));
  EXPECT_EQ(meta->messages, 1);
  EXPECT_EQ(meta->first_prompt, "two");

  // A cache file whose entry carries no version is read again from the start.
  Fixture g;
  fs::path q = g.Claude(g.app, "s2", UserLine("s2", g.app, "x") + AssistantLine());
  ChatFile file = g.File(q);
  // Time, size and offset all fit the file on disk, so the version is what has to reject this
  // entry. If it were accepted, its 40 messages would come back instead of the 2 in the file.
  CacheEntry old{.v = 0, .mod = file.mod, .size = file.size, .offset = file.size,
                 .claude = CachedClaude{Meta{.session_id = "s2", .messages = 40}, ""}};
  std::map<std::string, CacheEntry> cache{{q.string(), old}};
  g.dir.Write("vorn/chats-cache.json", *base::ToJSON(cache));
  EXPECT_EQ(g.scanner.Summary(file)->messages, 2);
}

TEST(Scanner, CacheSurvivesAndServesUnchangedFiles) {
  Fixture f;
  fs::path p = f.Claude(f.app, "s1", UserLine("s1", f.app, "keep"));
  ChatFile file = f.File(p);
  ASSERT_EQ(f.scanner.List(f.Repos()).size(), 1u);
  ASSERT_TRUE(f.scanner.SaveCache());
  auto saved = testutil::ReadFile(f.scanner.cache_file);
  EXPECT_NE(saved.find(R"("v":2)"), std::string::npos);
  EXPECT_NE(saved.find(R"("SessionID":"s1")"), std::string::npos);

  // A second scanner trusts the cache for a file whose time and size match.
  Scanner again;
  again.claude_projects = f.projects;
  again.cache_file = f.scanner.cache_file;
  // "swap" is as long as "keep", and the old modification time is put back below, so the file
  // looks unchanged although its text differs.
  f.dir.Write(fs::relative(p, f.home).string(), UserLine("s1", f.app, "swap"));
  struct timespec times[2] = {{0, UTIME_OMIT}, {file.mod.unix_sec, file.mod.nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  again.AllFiles();
  // "keep" is in the cache but no longer in the transcript, so this answer shows that the file was
  // not read.
  EXPECT_EQ(again.Summary(f.File(p))->first_prompt, "keep");

  // Nothing changed: nothing written. A deleted transcript leaves the cache
  // at the next save after a change.
  fs::remove(f.scanner.cache_file);
  // The cache file was just removed, so a needless write would bring it back.
  ASSERT_TRUE(f.scanner.SaveCache());
  EXPECT_FALSE(fs::exists(f.scanner.cache_file));
  fs::remove(p);
  f.Claude(f.app, "s3", UserLine("s3", f.app, "new"));
  f.scanner.List(f.Repos());
  ASSERT_TRUE(f.scanner.SaveCache());
  saved = testutil::ReadFile(f.scanner.cache_file);
  EXPECT_EQ(saved.find("s1.jsonl"), std::string::npos);
  EXPECT_NE(saved.find("s3.jsonl"), std::string::npos);
  EXPECT_EQ(fs::status(f.scanner.cache_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Scanner, ExplainsEverySkipReason) {
  Fixture f;
  const std::string other = f.home + "/elsewhere";
  f.Claude(f.app, "listed", UserLine("listed", f.app + "/src", "fix it", "2024-05-03T10:00:00Z"));
  // A title and the program's own injected context: an id, no messages.
  f.Claude(f.app, "titled", R"({"type":"custom-title","customTitle":"Only a title"})" "\n" +
                                UserLine("titled", f.app, "<local-command-stdout></local-command-stdout>"));
  f.Claude(other, "away", UserLine("away", other, "hi"));
  f.Claude(f.app, "bound", UserLine("bound", f.app, "hi"));
  // This chat and the next both lie in job worktrees; the entry point tells them apart. "sdk-cli"
  // counts as the runner's own, while "cli" falls through to the project check and fails it there.
  f.Claude(f.worktrees + "/job_1", "runner", UserLine("runner", f.worktrees + "/job_1", "task", "2024-05-01T10:00:00Z", "sdk-cli"));
  f.Claude(f.worktrees + "/job_2", "person", UserLine("person", f.worktrees + "/job_2", "mine", "2024-05-01T10:00:00Z", "cli"));
  f.Codex("rollout-2024-05-02-a.jsonl", CodexMeta("cx-own", f.worktrees + "/job_3") + CodexUser("go"));
  // The session starts on 2 May, but its message is dated 4 May, after the 3 May of "listed". It
  // comes first in the list below because the message's time counts, not the start.
  f.Codex("rollout-2024-05-02-b.jsonl", CodexMeta("cx-app", f.app) + CodexUser("codex prompt", "2024-05-04T10:00:00Z"));
  // The thread name in this index wins over the first prompt, "codex prompt", as the title.
  f.dir.Write(".codex/session_index.jsonl", R"({"id":"cx-app","thread_name":"Named thread"})" "\n");

  BoundTest bound = [](std::string_view agent, std::string_view id) { return agent == "claude" && id == "bound"; };
  std::map<std::string, std::string> skips;
  std::map<std::string, std::string> titles;
  for (const Found& found : f.scanner.Explain(f.Repos(), bound)) {
    skips[found.chat.session_id] = found.skip;
    titles[found.chat.session_id] = found.chat.title;
  }
  // The runner's own Claude Code chat lies in a worktree's project folder
  // and is not offered at all; a person's chat there is, but it is owned.
  EXPECT_EQ(skips, (std::map<std::string, std::string>{
                       {"listed", ""},
                       {"titled", std::string(kSkipNoMessages)},
                       {"away", std::string(kSkipNoProject)},
                       {"bound", std::string(kSkipBound)},
                       {"runner", std::string(kSkipOwned)},
                       {"person", std::string(kSkipNoProject)},
                       {"cx-own", std::string(kSkipOwned)},
                       {"cx-app", ""},
                   }));
  EXPECT_EQ(titles["cx-app"], "Named thread");
  EXPECT_EQ(titles["listed"], "fix it");

  auto list = f.scanner.List(f.Repos(), bound);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session_id, "cx-app");  // newest first
  EXPECT_EQ(list[0].repo, "app");
  EXPECT_EQ(list[1].session_id, "listed");

  // Uses: the checkouts of the owner's chats with messages.
  std::set<std::string> roots;
  // Several chats share the app checkout, so the set folds them into one root. app is the one
  // folder here with a .git.
  for (const RepoUse& u : f.scanner.Uses()) roots.insert(u.root);
  EXPECT_EQ(roots, std::set<std::string>{f.app});
}

TEST(Scanner, SameConversationInTwoProjectFoldersIsListedOnce) {
  Fixture f;
  // Found first (its folder sorts first): outside every project, so skipped.
  f.Claude(f.home + "/a", "dup", UserLine("dup", f.home + "/a", "hi"));
  // The copy in an allowed project wins although it is found later. Keeping the first file found
  // would hide a chat that can be offered.
  f.Claude(f.app, "dup", UserLine("dup", f.app, "hi"));
  auto found = f.scanner.Explain(f.Repos());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].skip, "");
  EXPECT_EQ(found[0].chat.repo, "app");
}

TEST(Scanner, LocatesAndReadsChats) {
  Fixture f;
  fs::path p = f.Claude(f.app, "s1", UserLine("s1", f.app, "q") + AssistantLine());
  auto located = f.scanner.Locate("claude", "s1");
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(located->path, p.string());
  auto transcript = f.scanner.Transcript("claude", "s1");
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->items.size(), 2u);
  EXPECT_EQ(transcript->meta.session_id, "s1");
  // The first lookup has a known id under the wrong agent, so both must match. No .codex folder
  // exists in this fixture, and that too has to end in ErrChatGone.
  for (auto err : {f.scanner.Locate("codex", "s1").error(), f.scanner.Transcript("claude", "nope").error()}) {
    EXPECT_TRUE(base::Is(err, ErrChatGone()));
    EXPECT_EQ(err.Message(), "that chat is no longer on this machine");
  }
}

TEST(Scanner, AccountsAndTheirProjectFolders) {
  Fixture f;
  const std::string work = f.home + "/.claude-work/projects";
  f.scanner.claude_accounts = [&] { return std::map<std::string, std::string>{{"work", work}, {"", "/x"}}; };
  f.dir.Write(".claude-work/projects/" + ClaudeProjectDir(f.app) + "/w1.jsonl", UserLine("w1", f.app, "hi"));
  auto list = f.scanner.List(f.Repos());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].account, "work");
  // The file was not written: the answer comes from the path alone. A match needs something below
  // the folder, so the folder itself, on the next line, gets the default.
  EXPECT_EQ(f.scanner.ClaudeProjectsOf(work + "/-x/w1.jsonl"), work);
  EXPECT_EQ(f.scanner.ClaudeProjectsOf(work), f.projects);
  EXPECT_EQ(f.scanner.ClaudeProjectsOf("/elsewhere/t.jsonl"), f.projects);
}

TEST(ChatTitle, TrimsCutsAndFallsBack) {
  EXPECT_EQ(ChatTitle("  Named  ", "prompt"), "Named");
  EXPECT_EQ(ChatTitle("", "first line\nsecond"), "first line");
  EXPECT_EQ(ChatTitle("", ""), "Untitled chat");
  std::string hundred(100, 'x');
  EXPECT_EQ(ChatTitle(hundred, ""), std::string(80, 'x') + "…");
  // 78 letters, a space and a letter make exactly 80 characters, the longest title left whole.
  EXPECT_EQ(ChatTitle(std::string(78, 'x') + " y", ""), std::string(78, 'x') + " y");
  // Each "é" takes two bytes in UTF-8. The limit counts characters, so 80 of the 90 are kept,
  // where a limit in bytes would keep 40.
  std::string accents;
  for (int i = 0; i < 90; ++i) accents += "é";
  std::string want;
  for (int i = 0; i < 80; ++i) want += "é";
  EXPECT_EQ(ChatTitle(accents, ""), want + "…");
}

}  // namespace
}  // namespace vorn::localchats
