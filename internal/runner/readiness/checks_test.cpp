#include "internal/runner/readiness/checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace vorn::readiness {
namespace {

namespace p = protocol;

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

const p::Check& Find(const std::vector<p::Check>& checks, std::string_view id) {
  for (const auto& c : checks) {
    if (c.id == id) return c;
  }
  static const p::Check none;
  ADD_FAILURE() << "no check " << id;
  return none;
}

Facts Healthy() {
  Facts f;
  f.Git = {.Installed = true, .Version = "git version 2.39.2"};
  f.FreeKnown = true;
  f.FreeBytes = 50 * kGiB;
  return f;
}

TEST(EvaluateTest, DiskSpaceThresholds) {
  struct Case {
    uint64_t free;
    bool known;
    std::string status;
  } cases[] = {
      {2 * kGiB - 1, true, "fail"}, {2 * kGiB, true, "warn"}, {10 * kGiB - 1, true, "warn"},
      {10 * kGiB, true, "ok"},      {0, false, "info"},
  };
  for (const Case& c : cases) {
    Facts f = Healthy();
    f.FreeBytes = c.free;
    f.FreeKnown = c.known;
    EXPECT_EQ(Find(Evaluate(f), "disk").status, c.status) << c.free;
  }
  Facts f = Healthy();
  f.FreeBytes = kGiB + kGiB / 2;
  f.Worktrees = 3;
  const p::Check disk = Find(Evaluate(f), "disk");
  EXPECT_EQ(disk.detail, "1.5 GB free for worktrees (3 on this machine)");
  EXPECT_EQ(disk.fix,
            "free disk space: review Worktrees on the machine page and remove folders that are ready for cleanup");
  f.FreeKnown = false;
  EXPECT_EQ(Find(Evaluate(f), "disk").detail, "free space could not be read");
}

TEST(EvaluateTest, GitHubCLIRows) {
  Repo on_github{.Name = "app", .Exists = true, .IsGit = true, .HasRemote = true};
  on_github.Host.kind = publish::kGitHub;
  struct Case {
    std::string name;
    GHFacts gh;
    bool needed;
    std::string status, detail, fix;
  } cases[] = {
      {"not needed", {}, false, "info", "not needed: no repo here pushes to GitHub", ""},
      {"missing",
       {},
       true,
       "warn",
       "not installed: branches are pushed, but pull requests must be opened and merged on GitHub",
       "Sign in to GitHub on this machine's page in the console (it installs gh), or install gh from "
       "https://github.com/cli/cli/releases/latest and run gh auth login"},
      {"outdated",
       {.Installed = true, .Version = "gh version 2.39.9 (2023-01-01)", .LoggedIn = true},
       false,
       "warn",
       "version 2.39.9 is older than 2.40.0, which Vorn needs: signing in with several accounts and some pull "
       "request actions may fail",
       "Update gh on this machine's page in the console, or install the newest gh from "
       "https://github.com/cli/cli/releases/latest"},
      {"minimum is fine",
       {.Installed = true, .Version = "gh version 2.40.0", .LoggedIn = true},
       false,
       "ok",
       "logged in; opens, merges and tracks pull requests",
       ""},
      {"no x.y.z",
       {.Installed = true, .Version = "gh dev", .LoggedIn = true},
       false,
       "ok",
       "logged in; opens, merges and tracks pull requests",
       ""},
      {"no repo scope",
       {.Installed = true, .Version = "gh version 2.50.0", .LoggedIn = true, .Scopes = {"gist", "read:org"}},
       true,
       "warn",
       "logged in without the repo scope: opening pull requests may fail",
       "gh auth refresh -s repo"},
      {"repo scope",
       {.Installed = true, .Version = "gh version 2.50.0", .LoggedIn = true, .Scopes = {"repo", "workflow"}},
       true,
       "ok",
       "logged in; opens, merges and tracks pull requests",
       ""},
      {"two accounts",
       {.Installed = true,
        .Version = "gh version 2.50.0",
        .LoggedIn = true,
        .Accounts = {"alice", "bob"},
        .Active = "alice"},
       true,
       "ok",
       "logged in as alice (default), bob; each project uses its own account",
       ""},
      {"signed out",
       {.Installed = true, .Version = "gh version 2.50.0"},
       true,
       "warn",
       "not logged in: pull requests cannot be opened or merged from the console",
       "gh auth login"},
  };
  for (const Case& c : cases) {
    Facts f = Healthy();
    f.GitHub = c.gh;
    // Debian 12: apt's gh is older than Vorn needs.
    f.Packages = {.OS = "linux", .Manager = "apt", .Root = "sudo", .PackagedGH = "2.23.0"};
    f.Console = "https://console.example";
    if (c.needed) f.Repos.push_back(on_github);
    const p::Check gh = Find(Evaluate(f), "gh");
    EXPECT_EQ(gh.status, c.status) << c.name;
    EXPECT_EQ(gh.detail, c.detail) << c.name;
    EXPECT_EQ(gh.fix, c.fix) << c.name;
    EXPECT_EQ(gh.group, "GitHub");
  }
  // A machine not linked to a console has no page there yet.
  Facts f = Healthy();
  f.Packages = {.OS = "linux", .Manager = "apt", .Root = "sudo", .PackagedGH = "2.23.0"};
  f.Repos.push_back(on_github);
  EXPECT_EQ(Find(Evaluate(f), "gh").fix,
            "install gh from https://github.com/cli/cli/releases/latest, then run gh auth login");
  f.GitHub = cases[2].gh;
  EXPECT_EQ(Find(Evaluate(f), "gh").fix, "install the newest gh from https://github.com/cli/cli/releases/latest");
}

TEST(EvaluateTest, AgentRows) {
  struct Case {
    Agent agent;
    std::string status, detail, fix;
  } cases[] = {
      {{.Name = "claude", .Label = "Claude Code", .Version = "2.0.1", .Login = "no", .LoginFix = "claude auth login"},
       "fail",
       "2.0.1; not logged in, so its sessions fail",
       "claude auth login"},
      {{.Name = "codex", .Label = "Codex", .Login = "missing", .LoginFix = "npm i"},
       "info",
       "not installed (optional)",
       "npm i"},
      {{.Name = "cursor", .Label = "Cursor", .Version = "1.0", .Login = "unknown"},
       "info",
       "1.0; login could not be checked",
       ""},
      {{.Name = "claude", .Label = "Claude Code", .Login = "yes"}, "ok", "installed; logged in", ""},
      {{.Name = "claude",
        .Label = "Claude Code",
        .Version = "2.0.1",
        .Login = "yes",
        .Method = "subscription",
        .UsageOff = true},
       "ok",
       "2.0.1; logged in (subscription); plan usage off",
       "vorn usage on claude (shows its plan limits in the console)"},
  };
  for (const Case& c : cases) {
    Facts f = Healthy();
    f.Agents = {c.agent};
    const p::Check a = Find(Evaluate(f), "agent." + c.agent.Name);
    EXPECT_EQ(a.status, c.status) << c.detail;
    EXPECT_EQ(a.detail, c.detail);
    EXPECT_EQ(a.fix, c.fix);
    EXPECT_EQ(a.label, c.agent.Label);
  }
}

TEST(EvaluateTest, RepoRows) {
  Repo ok{.Name = "app", .Path = "~/app", .Exists = true, .IsGit = true, .HasRemote = true, .Base = "main"};
  ok.Host = {.kind = publish::kGitHub, .domain = "github.com", .slug = "acme/app"};
  const GHFacts bob{.Installed = true, .Version = "gh version 2.50.0", .LoggedIn = true, .Accounts = {"Bob"}};
  auto with = [&](auto edit) {
    Repo r = ok;
    edit(r);
    return r;
  };
  struct Case {
    std::string name;
    Repo repo;
    GHFacts gh;
    std::string status, detail, fix;
  } cases[] = {
      {"missing",
       with([](Repo& r) { r.Exists = false; }),
       {},
       "fail",
       "~/app does not exist",
       "vorn repo add app <path>"},
      {"no commit",
       with([](Repo& r) { r.IsGit = false; }),
       {},
       "fail",
       "~/app is not a git repository with a commit",
       "cd ~/app && git init && git commit --allow-empty -m init"},
      {"no origin",
       with([](Repo& r) { r.HasRemote = false; }),
       {},
       "warn",
       "no origin remote: work stays on this machine and no pull requests are opened",
       "cd ~/app && git remote add origin <url>"},
      {"account not held", with([](Repo& r) { r.Account = "alice"; }), bob, "fail",
       "uses GitHub account alice, but gh is not logged in as it, so pushes and pull requests fail",
       "gh auth login (as alice), or: vorn repo account app <login>"},
      {"account held in another case", with([](Repo& r) { r.Account = "bob"; }), bob, "ok",
       "acme/app on GitHub, base main, as bob", ""},
      {"gh signed out skips the account test",
       with([](Repo& r) {
         r.Account = "alice";
         r.Unpushed = 2;
       }),
       {},
       "warn",
       "your local main has 2 commit(s) not on origin; a pull request asks in the chat whether to include them or "
       "push them first",
       "cd ~/app && git push origin main"},
      {"a branch and folder that are not plain words are quoted in the fix",
       with([](Repo& r) {
         r.Path = "/home/me/my app";
         r.Base = "x$(touch${IFS}owned)";
         r.Unpushed = 1;
       }),
       {},
       "warn",
       "your local x$(touch${IFS}owned) has 1 commit(s) not on origin; a pull request asks in the chat whether to "
       "include them or push them first",
       "cd '/home/me/my app' && git push origin 'x$(touch${IFS}owned)'"},
      {"a folder in the home that needs quoting keeps the tilde outside the quotes",
       with([](Repo& r) {
         r.Path = "~/my proj";
         r.IsGit = false;
       }),
       {},
       "fail",
       "~/my proj is not a git repository with a commit",
       "cd ~/'my proj' && git init && git commit --allow-empty -m init"},
      {"the same for a remote to add and a base to push",
       with([](Repo& r) {
         r.Path = "~/it's";
         r.HasRemote = false;
       }),
       {},
       "warn",
       "no origin remote: work stays on this machine and no pull requests are opened",
       "cd ~/'it'\\''s' && git remote add origin <url>"},
      {"a folder of the system or of settings is never made a repository",
       with([](Repo& r) {
         r.Path = "/tmp";
         r.IsGit = false;
         r.NeverAProject = true;
       }),
       {},
       "fail",
       "/tmp is not a git repository with a commit",
       "vorn repo add app <path>"},
      {"fetch error on an unknown host",
       with([](Repo& r) {
         r.Host = {.kind = publish::kOtherHost, .domain = "git.example.org"};
         r.FetchError = "could not read";
       }),
       {},
       "warn",
       "origin could not be reached: could not read",
       "check the network and your git credentials for git.example.org"},
      {"fetch error, host unknown",
       with([](Repo& r) {
         r.Host = {};
         r.FetchError = "x";
       }),
       {},
       "warn",
       "origin could not be reached: x",
       "check the network and your git credentials for your git host"},
      {"no slug", with([](Repo& r) { r.Host.slug.clear(); }), {}, "ok", "remote on GitHub, base main", ""},
  };
  for (const Case& c : cases) {
    Facts f = Healthy();
    f.GitHub = c.gh;
    f.Repos = {c.repo};
    const p::Check r = Find(Evaluate(f), "repo.app");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_EQ(r.fix, c.fix) << c.name;
    EXPECT_EQ(r.group, "Repos");
  }
}

TEST(EvaluateTest, OrderIsGitDiskGhAgentsRepos) {
  Facts f = Healthy();
  f.Agents = {{.Name = "claude", .Login = "yes"}, {.Name = "codex", .Login = "missing"}};
  f.Repos = {{.Name = "a"}, {.Name = "b"}};
  std::vector<std::string> ids;
  for (const auto& c : Evaluate(f)) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"git", "disk", "gh", "agent.claude", "agent.codex", "repo.a", "repo.b"}));
  f.Git = {};
  EXPECT_EQ(Evaluate(f)[0].status, "fail");
}

// The owner's list never reads as ready while no session can run: no agent
// program, or no project; each gap a failure in its group.
TEST(EvaluateTest, TheOwnersListNamesWhatKeepsEverySessionFromRunning) {
  struct Case {
    std::string name;
    std::vector<Agent> agents;
    std::vector<Repo> repos;
    std::vector<std::string> ids;
  } cases[] = {
      {"an agent and a project", {{.Name = "claude", .Login = "unknown"}}, {{.Name = "a"}}, {"agent.claude", "repo.a"}},
      {"no agent installed",
       {{.Name = "claude", .Login = "missing"}, {.Name = "codex", .Login = "missing"}},
       {{.Name = "a"}},
       {"agent.claude", "agent.codex", "agents", "repo.a"}},
      {"every agent disabled", {}, {{.Name = "a"}}, {"agents", "repo.a"}},
      {"no project", {{.Name = "codex", .Login = "no"}}, {}, {"agent.codex", "repos"}},
      {"neither", {{.Name = "codex", .Login = "missing"}}, {}, {"agent.codex", "agents", "repos"}},
  };
  for (const Case& c : cases) {
    Facts f = Healthy();
    f.Agents = c.agents;
    f.Repos = c.repos;
    const std::vector<p::Check> checks = EvaluateForOwner(f);
    std::vector<std::string> ids;
    for (const auto& check : checks) {
      if (check.group != "Machine" && check.group != "GitHub") ids.push_back(check.id);
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    for (const auto& check : checks) {
      if (check.id == "agents" || check.id == "repos") {
        EXPECT_EQ(check.status, "fail") << c.name;
      }
    }
  }
  Facts f = Healthy();
  f.Repos = {};
  const std::vector<p::Check> owner = EvaluateForOwner(f);
  const p::Check& repos = Find(owner, "repos");
  EXPECT_EQ(Format({repos}),
            "\nRepos\n  \u2717 Projects: none is allowed, so agents have nowhere to work\n"
            "      fix: vorn repo add <name> <path>\n\n1 problem(s), 0 warning(s).\n");
}

// A failure in the owner's list means no session can run: the problem of an
// agent sessions do not start with, or of one project among several, is a
// warning while another agent or project can work.
TEST(EvaluateTest, TheOwnersListFailsOnlyWhatKeepsSessionsFromRunning) {
  const Repo gone{.Name = "gone"};                                   // fails
  const Repo local{.Name = "local", .Exists = true, .IsGit = true};  // warns: no origin
  struct Case {
    std::string name;
    std::vector<Agent> agents;
    std::string default_agent;
    std::vector<Repo> repos;
    std::map<std::string, std::string> want;  // check id -> status
  } cases[] = {
      {"an agent nobody chose is signed out",
       {{.Name = "claude", .Login = "yes"}, {.Name = "codex", .Login = "no"}},
       "claude",
       {local},
       {{"agent.claude", "ok"}, {"agent.codex", "warn"}}},
      {"the chosen agent and one nobody chose are signed out",
       {{.Name = "claude", .Login = "no"}, {.Name = "codex", .Login = "no"}},
       "claude",
       {local},
       {{"agent.claude", "fail"}, {"agent.codex", "warn"}}},
      {"a chosen agent that is not installed decides nothing",
       {{.Name = "claude", .Login = "missing"}, {.Name = "codex", .Login = "no"}},
       "claude",
       {local},
       {{"agent.codex", "fail"}}},
      {"the default agent is signed out",
       {{.Name = "claude", .Login = "yes"}, {.Name = "codex", .Login = "no"}},
       "codex",
       {local},
       {{"agent.codex", "fail"}}},
      {"an agent whose login could not be checked may run",
       {{.Name = "claude", .Login = "unknown"}, {.Name = "codex", .Login = "no"}},
       "echo",
       {local},
       {{"agent.codex", "warn"}}},
      {"no agent can run",
       {{.Name = "claude", .Login = "no"}, {.Name = "codex", .Login = "no"}, {.Name = "cursor", .Login = "missing"}},
       "echo",
       {local},
       {{"agent.claude", "fail"}, {"agent.codex", "fail"}}},
      {"one project among several is gone",
       {{.Name = "claude", .Login = "yes"}},
       "claude",
       {gone, local},
       {{"repo.gone", "warn"}, {"repo.local", "warn"}}},
      {"every project is gone", {{.Name = "claude", .Login = "yes"}}, "claude", {gone}, {{"repo.gone", "fail"}}},
  };
  for (const Case& c : cases) {
    Facts f = Healthy();
    f.Agents = c.agents;
    f.DefaultAgent = c.default_agent;
    f.Repos = c.repos;
    const std::vector<p::Check> owner = EvaluateForOwner(f);
    for (const auto& [id, status] : c.want) EXPECT_EQ(Find(owner, id).status, status) << c.name << ": " << id;
  }
  // The console's list keeps each failure as it is.
  Facts f = Healthy();
  f.Agents = cases[0].agents;
  f.DefaultAgent = "claude";
  f.Repos = {gone, local};
  EXPECT_EQ(Find(Evaluate(f), "agent.codex").status, "fail");
  EXPECT_EQ(Find(Evaluate(f), "repo.gone").status, "fail");
}

TEST(ParseGHScopesTest, ReadsTheScopesLine) {
  EXPECT_TRUE(ParseGHScopes("Logged in to github.com account a\n").empty());
  EXPECT_EQ(ParseGHScopes("  - Token scopes: 'gist', \"read:org\",, 'repo'\n  - other"),
            (std::vector<std::string>{"gist", "read:org", "repo"}));
  EXPECT_TRUE(ParseGHScopes("Token scopes:").empty());
}

TEST(FormatTest, GroupsFixesAndTotals) {
  const std::vector<p::Check> checks = {
      {.id = "console",
       .group = "Machine",
       .label = "Console link",
       .status = "fail",
       .detail = "this machine is not linked to the console",
       .fix = "vorn login"},
      {.id = "git", .group = "Machine", .label = "git", .status = "ok", .detail = "git version 2"},
      {.id = "agent.claude",
       .group = "Agents",
       .label = "Claude Code",
       .status = "ok",
       .detail = "1; logged in",
       .fix = "vorn usage on claude"},
      {.id = "agent.codex",
       .group = "Agents",
       .label = "Codex",
       .status = "info",
       .detail = "not installed",
       .fix = "npm i"},
      {.id = "x", .group = "Agents", .label = "Odd", .status = "warn"},
  };
  EXPECT_EQ(Format(checks),
            "\nMachine\n"
            "  \u2717 Console link: this machine is not linked to the console\n"
            "      fix: vorn login\n"
            "  \u2713 git: git version 2\n"
            "\nAgents\n"
            "  \u2713 Claude Code: 1; logged in\n"
            "      optional: vorn usage on claude\n"
            "  \u00b7 Codex: not installed\n"
            "      fix: npm i\n"
            "  ! Odd\n"
            "\n1 problem(s), 1 warning(s).\n");
  EXPECT_EQ(Worst(checks), "fail");
  EXPECT_EQ(Format({{.group = "", .label = "a", .status = "info"}}),
            "  \u00b7 a\n\nAll good: this machine is ready for agent sessions.\n");
  EXPECT_EQ(Format({{.group = "G", .label = "w", .status = "warn"}}), "\nG\n  ! w\n\n0 problem(s), 1 warning(s).\n");
  EXPECT_EQ(Worst({{.status = "info"}, {.status = "ok"}}), "ok");
  EXPECT_EQ(Worst({{.status = "info"}, {.status = "warn"}}), "warn");
  EXPECT_EQ(Symbol("bogus"), "");
}

// -- Probing real folders and git -----------------------------------------

void Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@e", "-c",
                             "init.defaultBranch=main", "-c", "commit.gpgsign=false"});
  auto run = base::RunProcess(base::Background(), {.argv = args});
  ASSERT_TRUE(run && run->Success()) << args[args.size() - 1] << ": " << (run ? run->stderr_data : "");
}

TEST(ProbeTest, ProjectsGiveFailFailWarnWarn) {
  testutil::TempDir tmp;
  testutil::ScopedEnv home("HOME", tmp.str().c_str());
  const std::string empty = tmp.str() + "/empty", lonely = tmp.str() + "/lonely", ahead = tmp.str() + "/ahead",
                    origin = tmp.str() + "/origin.git";
  for (const auto& d : {empty, lonely, ahead}) std::filesystem::create_directories(d);
  Git(empty, {"init", "-q"});
  Git(lonely, {"init", "-q"});
  Git(lonely, {"commit", "-q", "--allow-empty", "-m", "one"});
  Git(tmp.str(), {"init", "-q", "--bare", origin});
  Git(ahead, {"init", "-q"});
  Git(ahead, {"commit", "-q", "--allow-empty", "-m", "one"});
  Git(ahead, {"remote", "add", "origin", origin});
  Git(ahead, {"push", "-q", "origin", "main"});
  Git(ahead, {"commit", "-q", "--allow-empty", "-m", "two"});
  Git(ahead, {"commit", "-q", "--allow-empty", "-m", "three"});
  // A job folder, a file and another folder: only the first counts.
  const std::string worktrees = tmp.str() + "/worktrees";
  std::filesystem::create_directories(worktrees + "/job_1");
  std::filesystem::create_directories(worktrees + "/other");
  tmp.Write("worktrees/job_file", "");

  localconfig::Config config = localconfig::Default();
  config.repos = {{"a-missing", tmp.str() + "/gone"}, {"b-empty", empty}, {"c-lonely", lonely}, {"d-ahead", ahead}};
  const Facts facts = Probe(base::Background(), config, {}, worktrees);
  EXPECT_TRUE(facts.FreeKnown);
  EXPECT_EQ(facts.Worktrees, 1);
  const auto checks = Evaluate(facts);
  EXPECT_EQ(Find(checks, "repo.a-missing").status, "fail");
  EXPECT_EQ(Find(checks, "repo.a-missing").detail, "~/gone does not exist");
  EXPECT_EQ(Find(checks, "repo.b-empty").detail, "~/empty is not a git repository with a commit");
  EXPECT_EQ(Find(checks, "repo.c-lonely").status, "warn");
  EXPECT_EQ(Find(checks, "repo.c-lonely").fix, "cd ~/lonely && git remote add origin <url>");
  const p::Check d = Find(checks, "repo.d-ahead");
  EXPECT_EQ(d.status, "warn");
  EXPECT_EQ(d.detail,
            "your local main has 2 commit(s) not on origin; a pull request asks in the chat whether to include them "
            "or push them first");
  EXPECT_EQ(d.fix, "cd ~/ahead && git push origin main");
}

// Which folders are never advised to become a repository: the root, the
// home, the temporary folders, settings folders; a project folder in the
// home or in a temporary folder is an ordinary one.
TEST(ProbeTest, FoldersOfTheSystemOrOfSettingsAreNeverAProject) {
  testutil::TempDir tmp;
  const std::string home = tmp.str() + "/me", temp = tmp.str() + "/temp";
  for (const std::string& d : {home + "/.config/vorn", home + "/.ssh", home + "/Library/Prefs", home + "/src/app",
                               temp + "/scratch", tmp.str() + "/vorn-home/worktrees/job_1"}) {
    std::filesystem::create_directories(d);
  }
  testutil::ScopedEnv user("HOME", home.c_str());
  testutil::ScopedEnv tmpdir("TMPDIR", temp.c_str());
  testutil::ScopedEnv vorn_home("QUORVANE_HOME", (tmp.str() + "/vorn-home").c_str());
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const std::pair<std::string, bool> cases[] = {
      {"/", true},
      {"/tmp", true},
      {"/tmp/", true},
      {"/var/tmp", true},
      {temp, true},
      {home, true},
      {home + "/", true},
      {home + "/.config", true},
      {home + "/.config/vorn", true},
      {home + "/.ssh", true},
      {home + "/Library/Prefs", true},
      {tmp.str() + "/vorn-home", true},
      {tmp.str() + "/vorn-home/worktrees/job_1", true},
      {home + "/src/app", false},
      {home + "/src", false},
      {temp + "/scratch", false},
      {tmp.str(), false},
  };
  for (const auto& [dir, never] : cases) {
    const Repo r = FolderFacts(base::Background(), "app", dir);
    EXPECT_EQ(r.NeverAProject, never) << dir;
    EXPECT_TRUE(r.Exists) << dir;
  }
  EXPECT_EQ(FolderFacts(base::Background(), "app", home + "/src/app").Path, "~/src/app");
}

TEST(ProbeTest, FreeSpaceOfAMissingFolderIsItsAncestorsAndAgentsFollowTheirProbes) {
  testutil::TempDir tmp;
  const std::string quiet = tmp.Write("quiet", "#!/bin/sh\nexit 0\n", 0755).string();
  std::vector<AgentProbe> agents = {
      {.Name = "codex", .Label = "Codex", .LoginFix = "install it", .Missing = true},
      {.Name = "claude",
       .Label = "Claude Code",
       .Binary = quiet,
       .Login = [](const base::Context&) -> base::Result<cliworker::Login> { return base::Failf("no answer"); }},
      {.Name = "cursor",
       .Label = "Cursor",
       .Binary = quiet,
       .Login = [](const base::Context&) -> base::Result<cliworker::Login> {
         return cliworker::Login{.logged_in = true, .method = "api key"};
       }},
  };
  const Facts f = Probe(base::Background(), localconfig::Default(), agents, tmp.str() + "/not/yet/there");
  EXPECT_TRUE(f.FreeKnown);
  EXPECT_GT(f.FreeBytes, 0u);
  EXPECT_EQ(f.Worktrees, 0);
  ASSERT_EQ(f.Agents.size(), 3u);
  EXPECT_EQ(f.Agents[0].Login, "missing");
  EXPECT_EQ(f.Agents[1].Login, "unknown");
  EXPECT_EQ(f.Agents[2].Login, "yes");
  EXPECT_EQ(f.Agents[2].Method, "api key");
  EXPECT_EQ(Find(Evaluate(f), "agent.cursor").detail, "installed; logged in (api key)");
}

TEST(TildifyTest, OnlyTheHomeAndBelow) {
  testutil::ScopedEnv home("HOME", "/home/me");
  EXPECT_EQ(Tildify("/home/me"), "~");
  EXPECT_EQ(Tildify("/home/me/app"), "~/app");
  EXPECT_EQ(Tildify("/home/meow"), "/home/meow");
  testutil::ScopedEnv none("HOME", "");
  EXPECT_EQ(Tildify("/home/me/app"), "/home/me/app");
}

}  // namespace
}  // namespace vorn::readiness
