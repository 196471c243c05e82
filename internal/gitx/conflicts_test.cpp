#include "internal/gitx/conflicts.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/testutil/testutil.h"

namespace vorn::gitx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A job branch, pushed, that merges origin's main and stops on conflicts in
// README.md and b.txt; main also brings notes.md, whose underline reads as a
// conflict marker although nothing conflicted there.
class Unfinished : public ::testing::Test {
 protected:
  // A fresh clone, mid-merge, in its own folder.
  std::string Merging(const std::string& name) {
    const std::string origin = tmp_.str() + "/" + name + ".git";
    const std::string dir = tmp_.str() + "/" + name;
    Git(tmp_.str(), {"init", "-q", "--bare", "-b", "main", origin});
    Git(tmp_.str(), {"clone", "-q", origin, dir});
    Write(dir, "README.md", "A\n");
    Write(dir, "b.txt", "b\n");
    Git(dir, {"add", "-A"});
    Commit(dir, "First");
    Git(dir, {"push", "-q", "origin", "HEAD:main"});
    Git(dir, {"checkout", "-q", "-b", "job"});
    Write(dir, "README.md", "Ours\n");
    Write(dir, "b.txt", "ours\n");
    Commit(dir, "Ours");
    Git(dir, {"push", "-q", "origin", "job"});
    Git(dir, {"checkout", "-q", "main"});
    Write(dir, "README.md", "Theirs\n");
    Write(dir, "b.txt", "theirs\n");
    Write(dir, "notes.md", "Notes\n=======\n");
    Git(dir, {"add", "-A"});
    Commit(dir, "Theirs");
    Git(dir, {"push", "-q", "origin", "main"});
    Git(dir, {"checkout", "-q", "job"});
    auto merged = Run(dir, {"merge", "--no-edit", "origin/main"});
    EXPECT_TRUE(merged && !merged->Success()) << "the merge went through";
    return dir;
  }

  static void Write(const std::string& dir, const std::string& file, const std::string& text) {
    std::ofstream(dir + "/" + file, std::ios::binary | std::ios::trunc) << text;
  }
  static base::Result<base::ProcessResult> Run(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.invalid"});
    return base::RunProcess(base::Background(), {.argv = args, .merge_stderr = true});
  }
  static void Git(const std::string& dir, std::vector<std::string> args) {
    auto r = Run(dir, args);
    ASSERT_TRUE(r && r->Success()) << (r ? r->stdout_data : r.error().Message());
  }
  static void Commit(const std::string& dir, const std::string& subject) { Git(dir, {"commit", "-q", "-am", subject}); }

  testutil::TempDir tmp_;
};

TEST_F(Unfinished, OnlyFilesThatStillConflictAreNamed) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> agent;
    std::vector<std::string> conflicting;
  };
  const std::vector<Case> cases = {
      {"left as the merge stopped", [](const std::string&) {}, {"README.md", "b.txt"}},
      {"added with its markers",
       [](const std::string& dir) {
         Git(dir, {"add", "-A"});
       },
       {"README.md", "b.txt"}},
      {"committed with its markers",
       [](const std::string& dir) {
         Git(dir, {"add", "-A"});
         Git(dir, {"commit", "-q", "--no-edit"});
       },
       {"README.md", "b.txt"}},
      {"one file resolved",
       [](const std::string& dir) {
         Write(dir, "README.md", "Both\n");
         Git(dir, {"add", "-A"});
       },
       {"b.txt"}},
      {"MERGE_HEAD removed by hand",
       [](const std::string& dir) {
         auto head = Run(dir, {"rev-parse", "--git-path", "MERGE_HEAD"});
         ASSERT_TRUE(head && head->Success());
         std::filesystem::remove(std::filesystem::path(dir) / base::TrimSpace(head->stdout_data));
       },
       {"README.md", "b.txt"}},
      // As git's commit would, without the agent's add.
      {"both resolved, not added",
       [](const std::string& dir) {
         Write(dir, "README.md", "Both\n");
         Write(dir, "b.txt", "both\n");
       },
       {"README.md", "b.txt"}},
      {"both resolved and added",
       [](const std::string& dir) {
         Write(dir, "README.md", "Both\n");
         Write(dir, "b.txt", "both\n");
         Git(dir, {"add", "-A"});
       },
       {}},
      {"finished as the prompt asks",
       [](const std::string& dir) {
         Write(dir, "README.md", "Both\n");
         Write(dir, "b.txt", "both\n");
         Git(dir, {"add", "-A"});
         Git(dir, {"commit", "-q", "--no-edit"});
       },
       {}},
      {"committed with markers, then mended in the worktree",
       [](const std::string& dir) {
         Git(dir, {"add", "-A"});
         Git(dir, {"commit", "-q", "--no-edit"});
         Write(dir, "README.md", "Both\n");
         Write(dir, "b.txt", "both\n");
       },
       {}},
      {"aborted",
       [](const std::string& dir) {
         Git(dir, {"merge", "--abort"});
       },
       {}},
      {"committed with markers the remote already holds",
       [](const std::string& dir) {
         Git(dir, {"add", "-A"});
         Git(dir, {"commit", "-q", "--no-edit"});
         Git(dir, {"push", "-q", "origin", "job"});
       },
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Merging("case" + std::to_string(++n));
    c.agent(dir);
    auto found = StillConflicting(base::Background(), dir, "origin");
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, c.conflicting);
  }
}

TEST_F(Unfinished, WithoutTheRemotesRefsOnlyTheMergeInProgressCounts) {
  const std::string dir = Merging("repo");
  Git(dir, {"add", "-A"});
  EXPECT_THAT(*StillConflicting(base::Background(), dir, "elsewhere"), ElementsAre("README.md", "b.txt"));
  Git(dir, {"commit", "-q", "--no-edit"});
  EXPECT_THAT(*StillConflicting(base::Background(), dir, "elsewhere"), IsEmpty());
  EXPECT_THAT(*StillConflicting(base::Background(), dir, "origin"), ElementsAre("README.md", "b.txt"));
}

TEST_F(Unfinished, ANameGitQuotesIsReadBack) {
  const std::string dir = Merging("repo");
  Git(dir, {"merge", "--abort"});
  Write(dir, "naïve \"x\".txt", "1\n");
  Git(dir, {"add", "-A"});
  Commit(dir, "Add");
  Git(dir, {"checkout", "-q", "-b", "other", "HEAD~1"});
  Write(dir, "naïve \"x\".txt", "2\n");
  Git(dir, {"add", "-A"});
  Commit(dir, "Add too");
  Git(dir, {"checkout", "-q", "job"});
  auto merged = Run(dir, {"merge", "--no-edit", "other"});
  ASSERT_TRUE(merged && !merged->Success());
  Git(dir, {"add", "-A"});
  EXPECT_THAT(*StillConflicting(base::Background(), dir, "origin"), ElementsAre("naïve \"x\".txt"));
}

TEST_F(Unfinished, AFolderThatIsNoRepositoryFails) {
  EXPECT_FALSE(StillConflicting(base::Background(), tmp_.str(), "origin"));
}

}  // namespace
}  // namespace vorn::gitx
