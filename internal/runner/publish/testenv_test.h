// For the package's tests: a temporary home whose git configuration holds
// only an identity, the fake gh and the ssh stand-in first on PATH, and a
// bare repository reached as git@github.com:owner/repo.git with a clone of
// it (the owner's checkout) and a job worktree on agent/job_abc.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/publish/records.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn::publish::testenv {

// Reports a failing git command without ending the test: EXPECT_TRUE is not fatal, so the caller
// goes on with "" in place of the output.
inline std::string MustGit(const std::string& dir, const gitx::Args& args) {
  auto out = gitx::Run(base::Background(), dir, args);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
  return out ? *out : "";
}

inline void WriteFile(const std::string& dir, const std::string& rel, const std::string& content) {
  std::filesystem::path p = std::filesystem::path(dir) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Stages just the named file, so other edits in dir stay out unless a test staged them itself.
// Content equal to the committed one leaves git nothing to commit, which it treats as an error.
inline void Commit(const std::string& dir, const std::string& file, const std::string& content,
                   const std::string& message) {
  WriteFile(dir, file, content);
  MustGit(dir, {"add", file});
  MustGit(dir, {"commit", "-q", "-m", message});
}

template <class R>
std::string Err(const R& r) {
  return r ? std::string() : r.error().Message();
}

class Env {
 public:
  static constexpr const char* kJob = "job_abc";
  static constexpr const char* kBranch = "agent/job_abc";

  // The variables are set in the initializer list, before the first git command in the body. An
  // inherited GIT_SSH_COMMAND or GIT_SSH would win over the ssh found on PATH, hence the nulls;
  // the ceiling keeps git from searching for a repository above the temporary folder.
  Env()
      : home_("HOME", tmp.str().c_str()),
        global_("GIT_CONFIG_GLOBAL", (tmp.path() / "gitconfig").c_str()),
        nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
        ceiling_("GIT_CEILING_DIRECTORIES", tmp.path().parent_path().c_str()),
        ssh_cmd_("GIT_SSH_COMMAND", nullptr),
        ssh_("GIT_SSH", nullptr),
        token_("GH_TOKEN", nullptr),
        gh_state_("FAKE_GH_STATE", (tmp.path() / "gh").c_str()),
        ssh_root_("FAKE_SSH_ROOT", (tmp.path() / "remotes").c_str()),
        path_(tmp.path() / "bin") {
    // Written before git runs: commits need the identity, and defaultBranch makes both init calls
    // below start on main, the name that the push and origin/main rely on.
    tmp.Write("gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    std::filesystem::create_directories(tmp.path() / "gh");
    std::filesystem::create_directories(tmp.path() / "bin");
    for (const char* program : {"gh", "ssh"}) {
      std::filesystem::create_symlink(std::string(testutil::kFakesDir) + "/" + program, tmp.path() / "bin" / program);
    }
    bare = (tmp.path() / "remotes" / "owner" / "repo.git").string();
    std::filesystem::create_directories(bare);
    MustGit(bare, {"init", "-q", "--bare"});
    // A new bare repository has no commit to branch from, so this extra one supplies it. Its push
    // goes to the bare folder by path and needs no ssh.
    std::string seed = (tmp.path() / "seed").string();
    std::filesystem::create_directories(seed);
    MustGit(seed, {"init", "-q"});
    Commit(seed, "README.md", "hello\n", "first");
    MustGit(seed, {"push", "-q", bare, "main"});

    project = (tmp.path() / "project").string();
    MustGit(tmp.str(), {"clone", "-q", "git@github.com:owner/repo.git", project});
    worktree = (tmp.path() / "wt").string();
    // The worktree shares the project's objects and refs, so commits on the job branch are visible
    // from the project folder at once.
    MustGit(project, {"worktree", "add", "-q", "-b", kBranch, worktree, "origin/main"});
  }

  Request Req() const {
    Request r;
    r.job_id = kJob;
    r.repo_path = project;
    r.worktree_dir = worktree;
    r.branch = kBranch;
    r.base_branch = "main";
    return r;
  }

  // A second clone, as someone else working on the same repository.
  std::string OtherClone(const std::string& name) const {
    // name must be unused in the temporary folder: git refuses to clone into a folder that has
    // content, such as "project" or "wt".
    std::string dir = (tmp.path() / name).string();
    MustGit(tmp.str(), {"clone", "-q", "git@github.com:owner/repo.git", dir});
    return dir;
  }

  // The fake gh's calls, each as its fields: folder, GH_TOKEN, arguments.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    std::filesystem::path p = tmp.path() / "gh" / "calls";
    if (!std::filesystem::exists(p)) return out;
    std::string all = testutil::ReadFile(p);
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      std::string line = all.substr(start, nl - start);
      std::vector<std::string> fields;
      size_t f = 0;
      // Empty fields are kept, so an empty GH_TOKEN still fills the second place and the arguments
      // start at index 2, where Args cuts.
      while (true) {
        size_t tab = line.find('\t', f);
        fields.push_back(line.substr(f, tab - f));
        if (tab == std::string::npos) break;
        f = tab + 1;
      }
      out.push_back(fields);
      start = nl + 1;
    }
    return out;
  }
  // The arguments of each call.
  std::vector<std::vector<std::string>> Args() const {
    auto calls = Calls();
    for (auto& c : calls) c.erase(c.begin(), c.begin() + 2);
    return calls;
  }
  // Adds a pull request to the fake's state.
  void AddPR(int number, const std::string& state, bool draft, const std::string& branch = kBranch,
             const std::string& owner = "owner", const std::string& mergeable = "MERGEABLE",
             const std::string& merge_state = "CLEAN") const {
    // Appends a line, so repeated calls build a list in call order. The columns do not follow the
    // parameters: owner and branch come before state. The temporary stream closes at the end of
    // the statement, so a later reader finds the complete line.
    std::ofstream(tmp.path() / "gh" / "prs", std::ios::app)
        << number << '\t' << "owner/repo" << '\t' << owner << '\t' << branch << '\t' << state << '\t'
        << (draft ? "true" : "false") << '\t' << "main" << '\t' << mergeable << '\t' << merge_state << '\t' << "Title"
        << '\n';
  }
  void SetMode(const std::string& mode) const { tmp.Write("gh/mode", mode); }
  std::string GHState(const std::string& rel) const { return testutil::ReadFile(tmp.path() / "gh" / rel); }

  // Declared before the scoped members below because they are built from its path; destruction
  // runs in reverse, so this object outlives them.
  testutil::TempDir tmp;
  std::string bare, project, worktree;

 private:
  testutil::ScopedEnv home_, global_, nosystem_, ceiling_, ssh_cmd_, ssh_, token_, gh_state_, ssh_root_;
  testutil::PathPrepend path_;
};

}  // namespace vorn::publish::testenv
