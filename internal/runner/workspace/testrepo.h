// For the package's tests only: a real project checkout with one commit, a
// worktree root beside it and a store over that root, under a temporary home
// whose git configuration holds nothing but an identity.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/workspace/worktrees.h"
#include "internal/testutil/testutil.h"

namespace vorn::workspace::testrepo {

class GitHome {
 public:
  GitHome()
      : home_("HOME", tmp.str().c_str()),
        global_("GIT_CONFIG_GLOBAL", (tmp.path() / "gitconfig").c_str()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1") {
    tmp.Write("gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
  }
  testutil::TempDir tmp;

 private:
  testutil::ScopedEnv home_, global_, nosystem_;
};

// The error text of a failed Result or Status, "" on success.
template <class R>
std::string Err(const R& r) {
  return r ? std::string() : r.error().Message();
}

// Runs git and expects it to succeed; the trimmed output.
inline std::string MustGit(const std::string& dir, const gitx::Args& args) {
  auto out = gitx::Run(base::Background(), dir, args);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out ? *out : "";
}

// Writes rel under dir (parents created).
inline void WriteFile(const std::string& dir, const std::string& rel, const std::string& content) {
  std::filesystem::path p = std::filesystem::path(dir) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// What an agent can do to its worktree at dir: its ".git" now names "gd", a
// git folder of its own inside dir that borrows the project's objects
// (objects/info/alternates), names dir's commit on dir's branch, holds dir's
// index, and cleans every file through "sh <dir>/run.sh", which appends a
// line to marker before passing the file through. git itself takes that
// folder; the runner's git must never run there.
inline void SwapGitLink(const std::string& dir, const std::string& marker) {
  const std::string head = MustGit(dir, {"rev-parse", "HEAD"});
  const std::string branch = MustGit(dir, {"symbolic-ref", "HEAD"});
  const std::string objects = MustGit(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"}) + "/objects";
  const std::string index = MustGit(dir, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  WriteFile(dir, "gd/HEAD", "ref: " + branch + "\n");
  WriteFile(dir, "gd/" + branch, head + "\n");
  WriteFile(dir, "gd/objects/info/alternates", objects + "\n");
  WriteFile(dir, "gd/config",
            "[core]\n\trepositoryformatversion = 0\n\tbare = false\n[filter \"own\"]\n\tclean = sh " + dir +
                "/run.sh\n\tsmudge = cat\n");
  std::filesystem::copy_file(index, std::filesystem::path(dir) / "gd/index");
  WriteFile(dir, "run.sh", "echo ran >> '" + marker + "'\ncat\n");
  WriteFile(dir, ".gitattributes", "* filter=own\n");
  WriteFile(dir, ".git", "gitdir: gd\n");
  EXPECT_EQ(MustGit(dir, {"rev-parse", "HEAD"}), head) << "git takes the agent's folder";
}

class TestRepo {
 public:
  TestRepo()
      : repo((home.tmp.path() / "project").string()), root((home.tmp.path() / "worktrees").string()), store(root) {
    std::filesystem::create_directories(repo);
    MustGit(repo, {"init", "-q"});
    Commit(repo, "README.md", "hello\n", "first");
  }

  // Commits one file in dir; the new HEAD.
  std::string Commit(const std::string& dir, const std::string& rel, const std::string& content,
                     const std::string& message) {
    WriteFile(dir, rel, content);
    MustGit(dir, {"add", "--", rel});
    MustGit(dir, {"commit", "-q", "-m", message});
    return MustGit(dir, {"rev-parse", "HEAD"});
  }

  // A bare repository as the checkout's origin, holding main.
  std::string AddOrigin() {
    std::string origin = (home.tmp.path() / "origin.git").string();
    MustGit(home.tmp.str(), {"init", "-q", "--bare", origin});
    MustGit(repo, {"remote", "add", "origin", origin});
    MustGit(repo, {"push", "-q", "origin", "main"});
    return origin;
  }

  GitHome home;
  std::string repo;
  std::string root;
  GitWorktrees store;
};

}  // namespace vorn::workspace::testrepo
