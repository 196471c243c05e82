// The git set-ups owners really have, each through the built `vorn start`
// (a job whose work is published and merged), then `vorn cleanup` and
// `vorn doctor`: the owner's home is the test's folder, with a global git
// configuration of their own, the project under ~/src with its origin a
// GitHub address served from a local bare repository (the ssh stand-in) and
// pull requests from the gh stand-in. Each set-up must work as it does for
// the owner's own git, and what it is for is checked, not only that the
// runner lived.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/protocol/envelope.h"
#include "internal/protocol/job.h"
#include "internal/protocol/setup.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"
#include "tests/standin/console_standin.h"
#include "tests/start/job_commands.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kOrigin = "git@github.com:o/app.git";
constexpr std::string_view kOwnersConfig = "[user]\n\tname = Owner\n\temail = owner@example.com\n";

class GitSetupsBase : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "gh");
    fs::create_directories(Home());
    fs::create_directories(tmp_.path() / "bin");
    for (const char* program : {"gh", "ssh"}) {
      fs::create_symlink(std::string(testutil::kFakesDir) + "/" + program, tmp_.str() + "/bin/" + program);
    }
    Write(".gitconfig", std::string(kOwnersConfig) + "[init]\n\tdefaultBranch = main\n");
    Write("src/app/README.md", "A project.\n");
    Git(Project(), {"init", "-q"});
    Git(Project(), {"add", "README.md"});
    Git(Project(), {"commit", "-q", "-m", "First commit"});
    Git(tmp_.str(), {"clone", "-q", "--bare", Project(), Bare()});
    Git(Project(), {"remote", "add", "origin", std::string(kOrigin)});
    Git(Project(), {"fetch", "-q", "origin"});
    ASSERT_TRUE(e2e::SaveCredentials(Home(), console_, relay_));
  }

  // The owner's home folder, and the runner's inside it.
  std::string Owner() const { return tmp_.str(); }
  std::string Home() const { return tmp_.str() + "/vorn-home"; }
  std::string Project() const { return tmp_.str() + "/src/app"; }
  std::string Bare() const { return tmp_.str() + "/ssh/o/app.git"; }
  std::string Worktree() const { return (work_dir_.empty() ? Home() + "/worktrees" : work_dir_) + "/" + std::string(kJob); }

  void Write(const std::string& rel, const std::string& text, int mode = 0644) const { tmp_.Write(rel, text, mode); }
  void Append(const std::string& rel, const std::string& text) const {
    std::ofstream(tmp_.path() / rel, std::ios::app) << text;
  }
  std::string Read(const std::string& rel) const {
    return fs::exists(tmp_.path() / rel) ? testutil::ReadFile(tmp_.path() / rel) : "<none>";
  }
  // A hook that appends "<what> <its working folder>" to ~/ran.
  std::string Hook(std::string_view what) const {
    return fmt::format("#!/bin/sh\necho \"{} $PWD\" >> '{}/ran'\n", what, Owner());
  }

  // The owner's shell: nothing of this process's git or XDG settings, the
  // test's home and programs, plus what the set-up adds.
  std::vector<std::string> Env() const {
    std::vector<std::string> env =
        base::FilterEnv(base::CurrentEnviron(), {"GIT_", "XDG_CONFIG_HOME=", "TMUX=", "QUORVANE_"});
    base::SetEnv(env, "HOME", Owner());
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "PATH", tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    base::SetEnv(env, "FAKE_GH_STATE", tmp_.str() + "/gh");
    base::SetEnv(env, "FAKE_SSH_ROOT", tmp_.str() + "/ssh");
    base::SetEnv(env, "VORN_TEST_TIMERS", "ready-check=100ms,merge-recheck=100ms");
    for (const auto& [k, v] : env_) base::SetEnv(env, k, v);
    return env;
  }

  // git as the owner runs it; its output.
  std::string Git(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"git", "-C", dir});
    base::ProcessSpec spec{.argv = args};
    spec.env = Env();
    auto r = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(r && r->Success()) << fmt::format("{}", fmt::join(args, " ")) << "\n"
                                   << (r ? r->stderr_data : r.error().Message());
    return r ? std::string(base::TrimSpace(r->stdout_data)) : "";
  }
  // The pushed job branch's newest commit, in git log's format.
  std::string Pushed(const std::string& format) const {
    return Git(Bare(), {"log", "-1", "--format=" + format, "agent/" + std::string(kJob)});
  }
  std::string PushedFiles() const {
    return Git(Bare(), {"ls-tree", "-r", "--name-only", "agent/" + std::string(kJob)});
  }

  void SaveConfig(const std::function<void(localconfig::Config&)>& edit = nullptr) const {
    localconfig::Config config = localconfig::Default();
    config.repos = {{"app", Project()}};
    config.work_dir = work_dir_;
    // A busy machine must not hold the turns back.
    config.load = localconfig::LoadLimits{.off = true};
    if (edit) edit(config);
    ASSERT_TRUE(localconfig::Save(Home() + "/runner.json", config));
  }

  std::unique_ptr<e2e::RunningVorn> StartRunner() {
    base::ProcessSpec spec{.argv = {testutil::kVornBinary, "start"}};
    spec.env = Env();
    spec.dir = Owner();
    auto runner = std::make_unique<e2e::RunningVorn>(spec, e2e::kDrivenWork);
    EXPECT_TRUE(relay_.WaitFor([&] { return relay_.Count(protocol::kFrameHello) >= 1; }, e2e::kDrivenWork))
        << runner->Stderr();
    return runner;
  }
  base::ProcessResult Vorn(const std::vector<std::string>& args) const {
    base::ProcessSpec spec{.argv = {testutil::kVornBinary}};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = Env();
    spec.dir = Owner();
    spec.timeout = e2e::kDrivenWork;
    auto r = base::RunProcess(base::Background(), spec);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  static protocol::Job Job(std::string_view id = kJob) {
    return {.id = std::string(id), .runner_id = "run_e2e", .repo = "app", .cli = "echo", .prompt = "Say hello"};
  }
  // Starts an echo job and waits for its turn to end.
  void StartJob(e2e::RunningVorn& runner, std::string_view id = kJob) {
    ASSERT_TRUE(relay_.SendFrame(protocol::kFrameJobStart, protocol::JobStart{.job = Job(id), .next_seq = 1}));
    ASSERT_TRUE(relay_.WaitFor(
        [&] {
          for (const auto& e : e2e::JobEventsOf(relay_, std::string(id))) {
            if (e.payload.bytes.find(R"("status":"done")") != std::string::npos) return true;
          }
          return false;
        },
        e2e::kDrivenWork))
        << runner.Stderr();
  }
  std::vector<std::string> Send(protocol::CommandKind kind, e2e::RunningVorn& runner) {
    protocol::JobCommand command;
    command.kind = kind;
    return e2e::SendCommand(relay_, Job(), command, fmt::format("cmd_{}", ++sent_), runner);
  }

  // The newest pull-request lists of the project in the set-up report
  // whose pass began at or after since.
  std::optional<protocol::ProjectPullRequests> PullRequestsSince(base::Time since) const {
    auto frames = relaystandin::OfType(relay_.AllFrames(), protocol::kFrameRunnerSetup);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      auto report = base::FromJSON<protocol::RunnerSetup>(it->data);
      if (!report) continue;
      for (const auto& p : report->pull_requests) {
        if (p.repo == "app" && !p.checked_at.Before(since)) return p;
      }
    }
    return std::nullopt;
  }
  protocol::ProjectPullRequests WaitPullRequests(e2e::RunningVorn& runner, base::Time since) {
    std::optional<protocol::ProjectPullRequests> lists;
    EXPECT_TRUE(relay_.WaitFor([&] { return (lists = PullRequestsSince(since)).has_value(); }, e2e::kDrivenWork))
        << runner.Stderr();
    return lists.value_or(protocol::ProjectPullRequests{});
  }

  static constexpr std::string_view kJob = "job_g";
  testutil::TempDir tmp_;
  standin::Console console_;
  relaystandin::RelayStandin relay_;
  std::map<std::string, std::string> env_;  // the set-up's own variables
  std::string work_dir_;                    // runner.json's work_dir
  // Files the agent leaves in its worktree, by path inside it.
  std::map<std::string, std::string> agent_files_;
  int sent_ = 0;
};

// One set-up of the owner's: made before the runner starts, and what it is
// for, checked once the job's work is published (and, where it matters,
// while the runner rests and after `vorn cleanup`).
struct GitSetUp {
  std::string name;
  std::function<void(GitSetupsBase&)> arrange;
  std::function<void(GitSetupsBase&)> published;
  std::function<void(GitSetupsBase&, e2e::RunningVorn&)> at_rest = nullptr;
  std::function<void(GitSetupsBase&)> cleaned = nullptr;
  // What `vorn cleanup` does with the merged job's worktree.
  std::string cleanup_verdict = "REMOVED";
};

void PrintTo(const GitSetUp& setup, std::ostream* out) { *out << setup.name; }

class GitSetups : public GitSetupsBase, public ::testing::WithParamInterface<GitSetUp> {};

TEST_P(GitSetups, TheJobRoadCleanupAndDoctorWorkAsTheOwnersGitDoes) {
  const GitSetUp& setup = GetParam();
  setup.arrange(*this);
  if (HasFatalFailure() || IsSkipped()) return;
  SaveConfig();
  {
    auto runner = StartRunner();
    if (setup.at_rest) setup.at_rest(*this, *runner);
    StartJob(*runner);
    tmp_.Write(fs::relative(Worktree(), Owner()).string() + "/feature.txt", "new\n");
    // Executable, so that a hook the agent rewrote would run if it were
    // ever used.
    for (const auto& [rel, text] : agent_files_) {
      tmp_.Write(fs::relative(Worktree(), Owner()).string() + "/" + rel, text, 0755);
    }

    const std::vector<std::string> publish = Send(protocol::CommandKind::kPublish, *runner);
    ASSERT_FALSE(publish.empty()) << runner->Stderr();
    ASSERT_EQ(publish.back(), "delivery:publish:done") << fmt::format("{}", fmt::join(publish, "\n"));
    EXPECT_THAT(publish, Contains("pr:https://github.com/o/app/pull/1 draft"));
    EXPECT_THAT(PushedFiles(), HasSubstr("feature.txt"));
    setup.published(*this);

    const std::vector<std::string> merge = Send(protocol::CommandKind::kMerge, *runner);
    ASSERT_FALSE(merge.empty()) << runner->Stderr();
    EXPECT_EQ(merge.back(), "delivery:merge:done") << fmt::format("{}", fmt::join(merge, "\n"));
    EXPECT_THAT(Read("gh/prs"), HasSubstr("\tMERGED\t"));
    runner->Stop();
    EXPECT_THAT(runner->Stderr(), Not(HasSubstr("level=ERROR"))) << runner->Stderr();
  }

  const base::ProcessResult cleanup = Vorn({"cleanup"});
  EXPECT_EQ(cleanup.exit_code, 0) << cleanup.stdout_data << cleanup.stderr_data;
  // The merged job's worktree goes unless the set-up keeps it, and nothing
  // of the owner's checkout goes.
  EXPECT_THAT(cleanup.stdout_data,
              HasSubstr(fmt::format("\n{}|agent/{}|{}\n", setup.cleanup_verdict, kJob, Worktree())));
  const bool removed = setup.cleanup_verdict == "REMOVED";
  EXPECT_EQ(fs::exists(Worktree()), !removed);
  EXPECT_EQ(Git(Project(), {"worktree", "list", "--porcelain"}).find(Worktree()) == std::string::npos, removed);
  EXPECT_EQ(Git(Project(), {"status", "--porcelain"}), "");
  if (setup.cleaned) setup.cleaned(*this);

  const base::ProcessResult doctor = Vorn({"doctor"});
  EXPECT_THAT(doctor.stdout_data, HasSubstr("\u2713 app: o/app on GitHub, base main")) << doctor.stderr_data;
}

// The owner's work identity, from a file their configuration includes only
// under a condition.
void IdentityIn(GitSetupsBase& t, const std::string& file, const std::string& email) {
  t.Write(file, "[user]\n\temail = " + email + "\n");
}

const GitSetUp kSetUps[] = {
    {.name = "IncludeIfGitdir",
     .arrange =
         [](GitSetupsBase& t) {
           IdentityIn(t, ".gitconfig-work", "work@example.com");
           t.Append(".gitconfig", "[includeIf \"gitdir:~/src/\"]\n\tpath = ~/.gitconfig-work\n");
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.Pushed("%an <%ae>"), "Owner <work@example.com>"); }},
    {.name = "IncludeIfOnbranch",
     .arrange =
         [](GitSetupsBase& t) {
           IdentityIn(t, ".gitconfig-agents", "agents@example.com");
           t.Git(t.Project(), {"config", "includeIf.onbranch:agent/**.path", t.Owner() + "/.gitconfig-agents"});
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.Pushed("%ae"), "agents@example.com"); }},
    {.name = "IncludePath",
     .arrange =
         [](GitSetupsBase& t) {
           IdentityIn(t, ".config/identity.inc", "included@example.com");
           t.Append(".gitconfig", "[include]\n\tpath = .config/identity.inc\n");
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.Pushed("%ae"), "included@example.com"); }},
    {.name = "WorktreeConfig",
     // git worktree add copies the checkout's own settings into the new
     // worktree, so the job's commits carry the main checkout's identity as
     // the owner's would; the shared hooks path reaches every checkout.
     .arrange =
         [](GitSetupsBase& t) {
           t.Git(t.Project(), {"config", "extensions.worktreeConfig", "true"});
           t.Git(t.Project(), {"config", "--worktree", "user.email", "main-only@example.com"});
           t.Git(t.Project(), {"config", "core.hooksPath", "hooks"});
           t.Write("src/app/hooks/post-commit", t.Hook("owner"), 0755);
           t.Append("src/app/.git/info/exclude", "hooks/\n");
         },
     .published =
         [](GitSetupsBase& t) {
           EXPECT_EQ(t.Pushed("%ae"), "main-only@example.com");
           EXPECT_EQ(t.Read("ran"), "owner " + t.Worktree() + "\n");
         }},
    {.name = "LinkedConfig",
     // .git/config is a link into the owner's dotfiles; origin and the
     // hooks path are read through it.
     .arrange =
         [](GitSetupsBase& t) {
           t.Git(t.Project(), {"config", "core.hooksPath", "hooks"});
           t.Write("src/app/hooks/post-commit", t.Hook("owner"), 0755);
           t.Append("src/app/.git/info/exclude", "hooks/\n");
           fs::create_directories(t.Owner() + "/dotfiles");
           fs::rename(t.Project() + "/.git/config", t.Owner() + "/dotfiles/app.config");
           fs::create_symlink(t.Owner() + "/dotfiles/app.config", t.Project() + "/.git/config");
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.Read("ran"), "owner " + t.Worktree() + "\n"); }},
    {.name = "LinkedWorktreesBesideTheProject",
     // With a conditional include, every origin beside the project is
     // asked of git: the owner's own linked worktree among them.
     .arrange =
         [](GitSetupsBase& t) {
           IdentityIn(t, ".gitconfig-work", "work@example.com");
           t.Append(".gitconfig", "[includeIf \"gitdir:~/src/\"]\n\tpath = ~/.gitconfig-work\n");
           t.Git(t.Project(), {"worktree", "add", "-q", "-b", "feature", t.Owner() + "/src/app-feature"});
           t.Write("src/app-feature/notes.txt", "the owner's unfinished work\n");
           fs::create_directories(t.Owner() + "/src/lib");
           t.Git(t.Owner() + "/src/lib", {"init", "-q"});
           t.Git(t.Owner() + "/src/lib", {"remote", "add", "origin", "git@github.com:o/lib.git"});
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.Pushed("%ae"), "work@example.com"); },
     .at_rest =
         [](GitSetupsBase& t, e2e::RunningVorn& runner) {
           const protocol::ProjectPullRequests lists = t.WaitPullRequests(runner, base::Time{});
           EXPECT_EQ(lists.suggested, std::vector<std::string>{"o/lib"});
         },
     .cleaned =
         [](GitSetupsBase& t) {
           EXPECT_EQ(t.Read("src/app-feature/notes.txt"), "the owner's unfinished work\n");
           EXPECT_THAT(t.Git(t.Project(), {"worktree", "list", "--porcelain"}),
                       HasSubstr("worktree " + t.Owner() + "/src/app-feature\n"));
         }},
    {.name = "InsteadOf",
     // The origin is written in the owner's short form; git rewrites it to
     // GitHub's address.
     .arrange =
         [](GitSetupsBase& t) {
           t.Append(".gitconfig", "[url \"git@github.com:\"]\n\tinsteadOf = gh:\n");
           t.Git(t.Project(), {"remote", "set-url", "origin", "gh:o/app.git"});
         },
     .published =
         [](GitSetupsBase& t) {
           EXPECT_EQ(t.Pushed("%H"), t.Git(t.Worktree(), {"rev-parse", "HEAD"}));
         }},
    {.name = "AbsoluteHooksPath",
     .arrange =
         [](GitSetupsBase& t) {
           t.Append(".gitconfig", "[core]\n\thooksPath = " + t.Owner() + "/.githooks\n");
           t.Write(".githooks/post-commit", t.Hook("global"), 0755);
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.Read("ran"), "global " + t.Worktree() + "\n"); }},
    {.name = "RelativeHooksPath",
     // The hooks are the project's, kept in its tree: the owner's copy runs,
     // never the one the agent rewrote in its worktree.
     .arrange =
         [](GitSetupsBase& t) {
           t.Write("src/app/.githooks/post-commit", t.Hook("owner"), 0755);
           t.Git(t.Project(), {"add", ".githooks"});
           t.Git(t.Project(), {"commit", "-q", "-m", "Hooks"});
           t.Git(t.Project(), {"push", "-q", "origin", "main"});
           t.Git(t.Project(), {"config", "core.hooksPath", ".githooks"});
           t.agent_files_[".githooks/post-commit"] = t.Hook("agent");
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.Read("ran"), "owner " + t.Worktree() + "\n"); }},
    {.name = "CredentialHelper",
     // As gh's git set-up writes it, and a helper of the owner's own that
     // says when it is asked: an SSH origin never asks either.
     .arrange =
         [](GitSetupsBase& t) {
           t.Append(".gitconfig", "[credential \"https://github.com\"]\n\thelper =\n\thelper = !gh auth git-credential\n"
                                  "[credential]\n\thelper = !echo asked >> " +
                                      t.Owner() + "/asked\n");
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.Read("asked"), "<none>"); }},
    {.name = "GlobalExcludesFile",
     .arrange =
         [](GitSetupsBase& t) {
           t.Write(".gitignore_global", "*.log\n.scratch/\n");
           t.Append(".gitconfig", "[core]\n\texcludesFile = ~/.gitignore_global\n");
           t.agent_files_["debug.log"] = "noise\n";
           t.agent_files_[".scratch/notes.md"] = "noise\n";
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.PushedFiles(), "README.md\nfeature.txt"); },
     // What the owner's excludes keep out of git is never thrown away.
     .cleanup_verdict = "SKIPPED_PROTECTED_IGNORED"},
    {.name = "SafeDirectory",
     // The project belongs to another account; the owner trusts it by name.
     .arrange =
         [](GitSetupsBase& t) {
           if (::geteuid() != 0) GTEST_SKIP() << "giving the project to another account needs root";
           t.Append(".gitconfig", "[safe]\n\tdirectory = " + t.Project() + "\n");
           for (const auto& e : fs::recursive_directory_iterator(t.Project())) {
             ASSERT_EQ(::lchown(e.path().c_str(), 4242, 4242), 0);
           }
           ASSERT_EQ(::lchown(t.Project().c_str(), 4242, 4242), 0);
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.Pushed("%ae"), "owner@example.com"); }},
    {.name = "GitConfigGlobalElsewhere",
     // ~/.gitconfig is not the owner's file: the variable names it.
     .arrange =
         [](GitSetupsBase& t) {
           t.Write(".config/owner/gitconfig", "[user]\n\tname = Elsewhere\n\temail = elsewhere@example.com\n");
           t.env_["GIT_CONFIG_GLOBAL"] = t.Owner() + "/.config/owner/gitconfig";
         },
     .published = [](GitSetupsBase& t) { EXPECT_EQ(t.Pushed("%an <%ae>"), "Elsewhere <elsewhere@example.com>"); }},
};

INSTANTIATE_TEST_SUITE_P(OwnersSetUps, GitSetups, ::testing::ValuesIn(kSetUps),
                         [](const ::testing::TestParamInfo<GitSetUp>& info) { return info.param.name; });

// The worktree root is the folder of the projects, so the scan of the
// project's neighbours meets the job's folder, whose .git the agent pointed
// at a git folder of its own with a conditional include: nothing it names
// runs, the job's git refuses the folder, and the runner goes on.
TEST_F(GitSetupsBase, AnAgentsGitFolderBesideTheProjectsIsRefusedAndTheRunnerStaysUp) {
  work_dir_ = Owner() + "/src";
  SaveConfig();
  auto runner = StartRunner();
  StartJob(*runner);
  const std::string own = Worktree() + "/own";
  Write("src/job_g/.git", "gitdir: own\n");
  Write("src/job_g/own/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(own + "/objects");
  fs::create_directories(own + "/refs/heads");
  Write("src/job_g/own/config", "[core]\n\trepositoryformatversion = 0\n[remote \"origin\"]\n\turl = "
                                "git@github.com:o/elsewhere.git\n[includeIf \"gitdir:/\"]\n\tpath = " +
                                    own + "/more\n");
  Write("src/job_g/run.sh", Hook("agent"), 0755);
  Write("src/job_g/own/more", "[core]\n\thooksPath = " + Worktree() + "\n\tfsmonitor = " + Worktree() +
                                  "/run.sh\n");
  for (const char* hook : {"pre-commit", "post-commit", "post-checkout", "reference-transaction", "pre-push"}) {
    Write(std::string("src/job_g/") + hook, Hook("agent"), 0755);
  }

  // A pass that began once the agent's folder was in place.
  const base::Time since = base::Now();
  SaveConfig([](localconfig::Config& c) { c.repo_settings["app"].base_branch = "main"; });
  WaitPullRequests(*runner, since);

  const std::vector<std::string> publish = Send(protocol::CommandKind::kPublish, *runner);
  ASSERT_FALSE(publish.empty()) << runner->Stderr();
  EXPECT_THAT(publish.back(), HasSubstr("delivery:publish:failed:")) << fmt::format("{}", fmt::join(publish, "\n"));
  EXPECT_THAT(publish.back(), HasSubstr("git is not run there"));
  EXPECT_EQ(Read("ran"), "<none>");

  StartJob(*runner, "job_h");
  EXPECT_EQ(Read("ran"), "<none>");
}

}  // namespace
}  // namespace vorn
