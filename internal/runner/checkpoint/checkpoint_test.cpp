/*
 * Runs Take and Restore against real git repositories in temporary folders, and Load, Save, For,
 * Before and SplitNames on small inputs. The restore tests shape the working files, take a
 * checkpoint, change the files again as a later turn would, restore, and compare the folder with
 * its state at the checkpoint. The refusal test puts a recording script ahead of git to show that
 * a bad object name stops Restore before any command runs. Each test builds its own folder, so no
 * files pass between them.
 */
#include "internal/runner/checkpoint/checkpoint.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/gitx/gitx.h"
#include "internal/testutil/testutil.h"

namespace vorn::checkpoint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A real repository with one commit of a.txt, b.txt, c.txt, " a" and a
// .gitignore that ignores node_modules/ and .vorn/.
class Repo {
 public:
  Repo() {
    Git({"init", "-q", "-b", "main"});
    // git commit needs an identity, and the machine running the test may have none configured.
    Git({"config", "user.email", "t@example.com"});
    Git({"config", "user.name", "t"});
    dir_.Write(".gitignore", "node_modules/\n.vorn/\n");
    dir_.Write("a.txt", "a1\n");
    dir_.Write("b.txt", "b1\n");
    dir_.Write("c.txt", "c1\n");
    dir_.Write(" a", "space\n");
    // The names " a" and "a" differ only in the leading blank, so trimming a listed name would hit
    // the wrong file.
    dir_.Write("a", "plain\n");
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "first"});
  }
  // Returns "" after a failed command and lets the test go on; gtest allows its fatal ASSERT
  // macros only in functions returning void.
  std::string Git(const gitx::Args& args) {
    auto out = gitx::Run(base::Background(), dir_.str(), args);
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : "";
  }
  std::string Read(const std::string& rel) const { return testutil::ReadFile(dir_.path() / rel); }
  bool Has(const std::string& rel) const { return fs::exists(dir_.path() / rel); }
  const testutil::TempDir& dir() const { return dir_; }
  std::string str() const { return dir_.str(); }

 private:
  testutil::TempDir dir_;
};

TEST(Checkpoint, RestorePutsBackEditsNewFilesAndDeletionsAndLeavesIgnoredFiles) {
  Repo repo;
  repo.dir().Write("a.txt", "a2 edited\n");
  repo.dir().Write("u.txt", "untracked\n");
  // c.txt is in HEAD but not in the checkpoint's tree, so going back to HEAD alone would bring it
  // back; Restore has to delete it again.
  fs::remove(repo.dir().path() / "c.txt");
  auto cp = Take(base::Background(), repo.str(), 7);
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(cp->after_seq, 7);
  EXPECT_TRUE(IsObjectName(cp->head) && IsObjectName(cp->tree));
  std::string index_before = repo.Git({"diff", "--cached", "--name-only"});
  EXPECT_EQ(index_before, "") << "taking a checkpoint must not touch the real index";

  // What the agent's turn does afterwards.
  repo.dir().Write("a.txt", "a3 later\n");
  repo.dir().Write("c.txt", "c back\n");
  fs::remove(repo.dir().path() / "b.txt");
  repo.dir().Write("later/new.txt", "new\n");
  repo.dir().Write("node_modules/dep.js", "dep\n");
  repo.dir().Write(".vorn/PR.md", "notes\n");
  // Committing moves HEAD and makes later/new.txt a tracked file, so Restore must undo a commit as
  // well as loose edits.
  repo.Git({"add", "-A"});
  repo.Git({"commit", "-q", "-m", "agent work"});

  ASSERT_TRUE(Restore(base::Background(), repo.str(), *cp));
  EXPECT_EQ(repo.Git({"rev-parse", "HEAD"}), cp->head);
  EXPECT_EQ(repo.Read("a.txt"), "a2 edited\n");
  EXPECT_EQ(repo.Read("b.txt"), "b1\n");
  EXPECT_EQ(repo.Read("u.txt"), "untracked\n");
  EXPECT_FALSE(repo.Has("c.txt"));
  EXPECT_FALSE(repo.Has("later/new.txt"));
  EXPECT_EQ(repo.Read("node_modules/dep.js"), "dep\n");
  EXPECT_EQ(repo.Read(".vorn/PR.md"), "notes\n");
  // The edit and the new file are uncommitted again, the deletion unstaged.
  EXPECT_EQ(repo.Git({"status", "--porcelain"}), "M a.txt\n D c.txt\n?? u.txt");
}

TEST(Checkpoint, DeletedNamesAreUsedExactlyAsGitListsThem) {
  Repo repo;
  fs::remove(repo.dir().path() / " a");
  auto cp = Take(base::Background(), repo.str(), 1);
  ASSERT_TRUE(cp) << cp.error().Message();
  repo.dir().Write(" a", "space again\n");
  ASSERT_TRUE(Restore(base::Background(), repo.str(), *cp));
  EXPECT_FALSE(repo.Has(" a"));
  EXPECT_EQ(repo.Read("a"), "plain\n") << "a deleted \" a\" must never remove \"a\"";
  // The length is explicit because a plain C string would end at the first NUL. The 10 bytes
  // include the literal's own terminator, so there are two empty parts to skip: one in the middle
  // and one at the end.
  EXPECT_THAT(SplitNames(std::string(" a\0b \0\0c\0", 10)), ElementsAre(" a", "b ", "c"));
}

TEST(Checkpoint, TamperedCheckpointIsRefusedBeforeGitRuns) {
  Repo repo;
  // Taken while the real git is still found first; after the PATH change below, git commands would
  // reach the script.
  auto good = Take(base::Background(), repo.str(), 1);
  ASSERT_TRUE(good);
  testutil::TempDir bin;
  fs::path log = bin.path() / "calls";
  bin.Write("git", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n", 0755);
  testutil::PathPrepend path(bin.path());
  // Each case spoils one field and keeps the other good, so the message must name the right field.
  // A 12-digit prefix is refused although git itself accepts abbreviations, and the 40 letters "g"
  // have a valid length but are not hexadecimal.
  struct Case {
    std::string name, head, tree, want;
  } cases[] = {
      {"empty tree", good->head, "", "checkpoint: incomplete"},
      {"option as tree", good->head, "--output=" + (repo.dir().path() / "pwned").string(),
       "tree is not a full object name"},
      {"option as head", "--upload-pack=touch /tmp/x", good->tree, "head is not a full object name"},
      {"symbolic name", "HEAD", good->tree, "head is not a full object name"},
      {"short name", good->head.substr(0, 12), good->tree, "head is not a full object name"},
      {"one digit too many", good->head + "0", good->tree, "head is not a full object name"},
      {"not hexadecimal", std::string(40, 'g'), good->tree, "head is not a full object name"},
  };
  for (const Case& c : cases) {
    base::Status st = Restore(base::Background(), repo.str(), {1, c.head, c.tree});
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want)) << c.name;
  }
  EXPECT_FALSE(fs::exists(log)) << "git was called: " << testutil::ReadFile(log);
  EXPECT_FALSE(repo.Has("pwned"));
}

TEST(Checkpoint, ListFileReadsBlankAndNullAsEmptyAndRefusesOtherShapes) {
  testutil::TempDir dir;
  const std::string path = (dir.path() / ".vorn" / "checkpoints.json").string();
  auto missing = Load(dir.str());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  for (std::string content : {"", "  \n", "null"}) {
    dir.Write(".vorn/checkpoints.json", content);
    auto got = Load(dir.str());
    ASSERT_TRUE(got) << content;
    EXPECT_TRUE(got->empty()) << content;
  }
  // This is valid JSON, but a single object where a list is expected.
  dir.Write(".vorn/checkpoints.json", R"({"after_seq":1})");
  EXPECT_FALSE(Load(dir.str()));

  // Names such as "h3" are not object names, yet they survive Save and Load: the name check
  // belongs to Restore, not to the list file.
  std::vector<Checkpoint> list = {{3, "h3", "t3"}, {8, "h8", "t8"}, {12, "h12", "t12"}, {20, "h20", "t20"}};
  ASSERT_TRUE(Save(dir.str(), list));
  // These 37 bytes pin the key order and the absence of blanks between the parts.
  EXPECT_EQ(testutil::ReadFile(path).substr(0, 37), R"([{"after_seq":3,"head":"h3","tree":"t)");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = Load(dir.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);

  // 3 and 8 lie below 9, so 12 is the first match. The bound is inclusive, so 20 finds itself
  // while 21 finds nothing.
  EXPECT_EQ(For(list, 9)->after_seq, 12);
  EXPECT_EQ(For(list, 0)->after_seq, 3);
  EXPECT_EQ(For(list, 20)->after_seq, 20);
  EXPECT_FALSE(For(list, 21));
  EXPECT_FALSE(For({}, 0));
  // The bound is exclusive here: the checkpoint numbered 12 is left out along with the later one.
  EXPECT_EQ(Before(list, 12), (std::vector<Checkpoint>{{3, "h3", "t3"}, {8, "h8", "t8"}}));
}

}  // namespace
}  // namespace vorn::checkpoint
