// Carrying out one step of a plan.
#include "internal/runner/machinesetup/steps.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "internal/base/process.h"
#include "internal/runner/machinesetup/env.h"
#include "internal/runner/machinesetup/ghrelease.h"
#include "internal/runner/machinesetup/steps_git.h"
#include "internal/runner/machinesetup/task.h"
#include "internal/workers/claude/accounts.h"

namespace vorn::machinesetup {
namespace {

namespace fs = std::filesystem;

// Sizes the operation table and bounds the checks on a kind, so it relies on StepAddProject being
// the highest one. A kind added after it that has no case in RunStep would be refused as unknown.
constexpr int kStepKinds = StepAddProject + 1;

std::string SSHDir(const std::string& home) { return (fs::path(home) / ".ssh").string(); }

// Looks at the name itself without following a link, so a dangling symlink counts as existing. A
// path that cannot be examined counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Success with no text to hand on.
base::Result<std::string> Done() { return std::string(); }

// Turns a status into a step result, success included: an ok status becomes the empty string, not
// a failure.
base::Result<std::string> Failed(const base::Status& st) {
  if (!st) return base::Fail(st.error());
  return std::string();
}

// Searches the PATH that TaskEnv builds from the runner's current environment, so a program the
// installer put in some other folder fails here. Argv must not be empty; RunStep checks that
// first.
base::Result<std::string> RequireOnPath(const Manager& m, const Step& step) {
  const std::vector<std::string> env = TaskEnv(base::CurrentEnviron(), m.options().Home, {});
  const std::string& program = step.Argv.at(0);
  if (LookPathIn(program, EnvValue(env, "PATH"))) return Done();
  return base::Failf(
      "the installer finished, but {} is not in any folder on this machine's PATH, so sessions cannot start it; "
      "add its folder to PATH and restart vorn",
      program);
}

// A folder that already exists is no error, and its mode is still set to 0700. The explicit chmod
// makes the result independent of the umask, and OpenSSH can refuse keys when others may write to
// this folder.
base::Result<std::string> EnsureSSHDir(const Manager& m) {
  const std::string dir = SSHDir(m.options().Home);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error(fmt::format("mkdir {}: {}", dir, ec.message())));
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::ErrnoError(errno, "chmod", dir));
  return Done();
}

// Either half of a pair blocks the name: for the key vorn_a, a lone vorn_a.pub is enough. Exists
// also catches dangling links, so a name held by one is not offered as free.
base::Result<std::string> CheckKeyNameFree(const Manager& m, const Step& step) {
  const std::string base = (fs::path(SSHDir(m.options().Home)) / step.Key).string();
  if (Exists(base) || Exists(base + ".pub")) {
    return base::Failf("a key named {} already exists in ~/.ssh; pick another name", step.Key);
  }
  return Done();
}

// The public half is always required, the private one only when the step asks for it. Unlike
// Exists, fs::exists follows links, so a link to a missing file fails here.
base::Result<std::string> CheckKeyFiles(const Manager& m, const Step& step) {
  const std::string base = (fs::path(SSHDir(m.options().Home)) / step.Key).string();
  if (!fs::exists(base + ".pub")) return base::Failf("no public key ~/.ssh/{}.pub on this machine", step.Key);
  if (step.Private && !fs::exists(base)) return base::Failf("no private key ~/.ssh/{} on this machine", step.Key);
  return Done();
}

base::Result<std::string> PrepareClaudeAccount(Manager& m, Manager::Task& task, const Step& step) {
  claude::PreparedAccount prepared = claude::PrepareAccount(m.options().Home, step.Account);
  // Reported before the status is looked at, so whatever was linked shows in the output even when
  // the preparation failed. Two names x and y read "x, y".
  if (!prepared.linked.empty()) {
    std::string names;
    for (const auto& n : prepared.linked) names += (names.empty() ? "" : ", ") + n;
    m.appendOutput(task, "Shared with the default account: " + names + "\n");
  }
  return Failed(prepared.status);
}

base::Result<std::string> AddProject(Manager& m, const base::Context& ctx, Manager::Task& task, const Step& step) {
  if (!m.options().AddProject) return base::Failf("this vorn cannot add a folder as a project");
  m.appendOutput(task, "Adding " + step.Folder + "\u2026\n");
  // Returns at once on an error, so the output then ends with the "Adding" line and no project is
  // announced.
  VORN_ASSIGN_OR_RETURN(std::string project, m.options().AddProject(ctx, step.Folder));
  m.appendOutput(task, "Added as the project " + project + ".\n");
  return Done();
}

// A step that only calls one wired operation; absent, it fails with the
// sentence.
template <typename F, typename... Args>
base::Result<std::string> Call(const F& op, std::string_view absent, Args&&... args) {
  // An operation that was not wired is an empty function, and calling it would throw; the test
  // turns that into a readable failure. The operation must return a status, which Failed converts.
  if (!op) return base::Fail(base::Error(std::string(absent)));
  return Failed(op(std::forward<Args>(args)...));
}

// Built once, on first use, and indexed by step kind. Kinds not listed keep a null entry: either
// RunStep's switch handles them itself, or they end in the kNotBuiltYet failure.
std::array<StepOp, kStepKinds>& Operations() {
  static std::array<StepOp, kStepKinds> ops = [] {
    std::array<StepOp, kStepKinds> o{};
    o[StepInstallGHRelease] = InstallGHReleaseStep;
    o[StepRememberManagedKey] = RememberManagedKeyStep;
    o[StepRecordSSHTest] = RecordSSHTestStep;
    o[StepDeleteManagedKey] = DeleteManagedKeyStep;
    o[StepConfigureGitHTTPS] = ConfigureGitHTTPSStep;
    o[StepSetGitIdentity] = SetGitIdentityStep;
    o[StepVerifyGitHTTPS] = VerifyGitHTTPSStep;
    o[StepTrustGitHubHostKeys] = TrustGitHubHostKeysStep;
    o[StepUseSSHKeyForGitHub] = UseSSHKeyForGitHubStep;
    o[StepDropSSHRewrites] = DropSSHRewritesStep;
    o[StepRemoveKeyFromGitHub] = RemoveKeyFromGitHubStep;
    o[StepDropSSHConfigBlock] = DropSSHConfigBlockStep;
    return o;
  }();
  return ops;
}

}  // namespace

// Null covers a kind out of range as well as one without a table entry. Kinds that RunStep's
// switch handles, such as StepCommand, give null too, so null alone does not mean that a step
// cannot run.
StepOp OperationOf(StepKind kind) {
  if (kind < 0 || kind >= kStepKinds) return nullptr;
  return Operations()[kind];
}

// The switch takes the kinds that need only the options or a helper above; the rest fall through
// to the table. Only table operations receive previous.
base::Result<std::string> Manager::RunStep(const base::Context& ctx, Task& task, const std::string& previous,
                                           const Step& step) {
  const Options& o = o_;
  // Holds the task by reference, so an operation must not keep it beyond the task's life. It adds
  // the newline, so operations pass bare lines.
  const Progress progress = [this, &task](const std::string& line) { appendOutput(task, line + "\n"); };
  switch (step.Kind) {
    case StepCommand:
      // Checked here because the program is taken from the first element; RequireOnPath would
      // throw on an empty list.
      if (step.Argv.empty()) return base::Failf("a command step needs a program");
      return RunCommand(ctx, task, step);
    case StepRequireOnPath:
      if (step.Argv.empty()) return base::Failf("a command step needs a program");
      return RequireOnPath(*this, step);
    case StepEnsureSSHDir: return EnsureSSHDir(*this);
    case StepCheckKeyNameFree: return CheckKeyNameFree(*this, step);
    case StepCheckKeyFiles: return CheckKeyFiles(*this, step);
    case StepUpdateVorn: return Call(o.UpdateVorn, "this vorn cannot update itself", ctx, progress);
    case StepReleaseProject:
      return Call(o.ReleaseProject, "this vorn cannot release projects", ctx, step.Repo, step.Bump, progress);
    case StepSetProjectAccount:
      return Call(o.SetProjectAccount, "this vorn cannot choose a project's GitHub account", ctx, step.Repo,
                  step.Account, progress);
    case StepPrepareClaudeAccount: return PrepareClaudeAccount(*this, task, step);
    case StepSetProjectAgentAccount:
      return Call(o.SetProjectAgentAccount, "this vorn cannot choose a project's Claude account", step.Repo, step.Agent,
                  step.Account);
    case StepSetReviewSteps:
      return Call(o.SetProjectReviewSteps, "this vorn cannot set a project's steps before review", step.Repo,
                  step.Steps);
    case StepSetAutoFixes:
      return Call(o.SetProjectAutoFixes, "this vorn cannot set what a project fixes by itself", step.Repo, step.Fixes);
    case StepSetRepositories:
      return Call(o.SetProjectRepositories, "this vorn cannot link repositories to a project", step.Repo,
                  step.Repositories);
    case StepSetPipeline:
      return Call(o.SetProjectPipeline, "this vorn cannot run pipeline plugins", step.Repo, step.Manifest);
    case StepSetPluginPolicy:
      // The policy is optional and is dereferenced in the call below, so an absent one has to be
      // refused first.
      if (!step.Policy) return base::Failf("a plugin policy step needs a policy");
      return Call(o.SetPluginPolicy, "this vorn cannot hold a plugin policy", *step.Policy);
    case StepSetSignInPlugin:
      return Call(o.SetSignInPlugin, "this vorn cannot attach sign-in plugins", step.Manifest, step.SignInID);
    case StepWorktreeAction:
      return Call(o.WorktreeAction, "update vorn to manage worktrees", ctx, step.WorktreeRequest);
    case StepEnableAgentUsage: return Call(o.EnableAgentUsage, "this vorn cannot turn plan limits on", step.Agent);
    case StepAddProject: return AddProject(*this, ctx, task, step);
    default: break;
  }
  // Comes after the switch and before the lookup, so that a number outside the range, such as -1,
  // is told apart from a valid kind that has no operation.
  if (step.Kind < 0 || step.Kind >= kStepKinds) return base::Failf("unknown step kind {}", static_cast<int>(step.Kind));
  if (StepOp op = OperationOf(step.Kind)) return op(*this, ctx, task, previous, step);
  // kNotBuiltYet is a named constant and not a literal, and fmt::runtime has its format checked
  // when it is used, not at compile time.
  return base::Failf(fmt::runtime(kNotBuiltYet), static_cast<int>(step.Kind));
}

}  // namespace vorn::machinesetup
