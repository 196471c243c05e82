// vorn open.
#include "cmd/vorn/open.h"
#include "cmd/vorn/home.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/runner/joblock/joblock.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/workspace/worktrees.h"
#include "internal/workers/cliworker/sessions.h"

namespace vorn::cmd {
namespace {

// An unset variable and an empty one both come back as "", because a std::string must not be built
// from a null pointer.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// tmux's path when the agent should run in a tmux session: tmux is on PATH,
// the owner did not say --no-tmux and is not inside tmux already.
std::string TmuxToUse(bool no_tmux) {
  // tmux sets TMUX inside its sessions, so a value here means that a new session would be nested.
  // An empty result tells CmdOpen to run in the current terminal, which is also what happens when
  // tmux is not found.
  if (no_tmux || !Getenv("TMUX").empty()) return "";
  auto tmux = base::FindExecutable("tmux", Getenv("PATH"));
  return tmux ? *tmux : "";
}

// Runs the target while holding the job's lock, so that no turn of the
// runner starts for the job until the agent program ends.
base::Status OpenHoldingTheLock(const OpenTarget& target) {
  const joblock::Locks locks{.dir = paths::LocksDir()};
  // TryLock reports a held lock as an error instead of waiting. Only ErrJobInUse gets the advice
  // to wait for the turn; other failures, which waiting might not cure, are passed on as they are.
  auto release = locks.TryLock(target.job_id);
  if (!release) {
    if (base::Is(release.error(), joblock::ErrJobInUse())) {
      return base::Failf(
          "the agent is running a turn for this job; wait for it to finish (watch with `vorn attach {}`)",
          target.job_id);
    }
    return base::Fail(release.error());
  }
  fmt::print("Opening {} in {} (branch agent/{}).\nThe web app cannot start turns for this job until you exit.\n\n",
             target.program, target.dir, target.job_id);
  // The agent program writes to the same stdout, past this process's buffer. Without the flush,
  // the notice could appear only after the program has ended.
  std::fflush(stdout);
  // The status is kept and not returned at once, so that the lock is released after a failed run
  // too.
  base::Status ran = RunAttached(target.program, target.args, target.dir, target.env);
  (*release)();
  return ran;
}

}  // namespace

CommandResult CmdOpen(Args args) {
  base::FlagSet flags("open");
  bool no_tmux = false;
  flags.BoolVar(&no_tmux, "no-tmux", false, "run in this terminal instead of tmux");
  if (auto ended = ParseFlags(flags, args, /*words_follow=*/true)) return *ended;
  const std::vector<std::string> words = flags.Args();
  if (words.size() != 1) {
    // Names the first word too many: for "open a b" the message quotes b.
    return UsageError("open",
                      words.empty() ? "say which job" : fmt::format("unexpected argument {}", base::GoQuote(words[1])));
  }
  VORN_ASSIGN_OR_RETURN(const localconfig::Config config, localconfig::Load(paths::ConfigFile()));
  // Resolved before tmux is considered, so an unknown job or a missing worktree is reported in the
  // owner's terminal and not in a tmux session that closes at once.
  VORN_ASSIGN_OR_RETURN(const OpenTarget target, ResolveOpenTarget(words[0], config, MachineWorkerEnv()));

  if (const std::string tmux = TmuxToUse(no_tmux); !tmux.empty()) {
    // The inner open takes the lock, in the session's own terminal.
    VORN_ASSIGN_OR_RETURN(const std::string self, base::ExecutablePath());
    // With -A, tmux attaches to a session already named after the job and does not run the command
    // again, so a second open joins the first. Otherwise it starts this program anew with
    // --no-tmux, which keeps the inner call from starting tmux once more. No extra environment is
    // passed, because the inner call resolves the target, including its environment, by itself.
    VORN_RETURN_IF_ERROR(RunAttached(
        tmux, {"new-session", "-A", "-s", target.job_id, "-c", target.dir, self, "open", "--no-tmux", target.job_id},
        target.dir, {}));
    return kExitOK;
  }
  VORN_RETURN_IF_ERROR(OpenHoldingTheLock(target));
  return kExitOK;
}

base::Result<OpenTarget> ResolveOpenTarget(const std::string& job_id, const localconfig::Config& config,
                                           const WorkerEnv& env) {
  VORN_ASSIGN_OR_RETURN(const protocol::Job job, (journal::Journal{.dir = paths::JobsDir()}.LoadJob(job_id)));
  const std::string root = WorktreeRoot(config);
  const workspace::GitWorktrees worktrees(root);
  VORN_ASSIGN_OR_RETURN(const workspace::FolderRecord record, worktrees.Record(job_id));
  // Checked before the folder, so a job that moved on to a chat gets pointed there even if its
  // worktree has since been removed.
  if (!record.continued_to.empty()) {
    return base::Failf("this task continued in chat {}; open that chat instead", record.continued_to);
  }
  const std::string dir = paths::Join(root, job_id);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Failf("worktree {} is missing", dir);

  for (const std::shared_ptr<cliworker::Adapter>& adapter : InstalledAdapters(config, env)) {
    if (adapter->Name() != job.cli) continue;
    // Opening interactively is an optional ability of an adapter, found by the cast. An adapter
    // without it ends the search and gets the same error as an agent that is not installed.
    auto* interactive = dynamic_cast<cliworker::Interactive*>(adapter.get());
    if (interactive == nullptr) break;
    // A job without a stored session and a failed lookup both give "", and InteractiveArgs then
    // has to build arguments without a conversation to resume.
    const std::string session = cliworker::FileSessions(paths::SessionsDir()).Get(adapter->Name(), job_id).value_or("");
    OpenTarget target{
        .job_id = job_id, .dir = dir, .program = adapter->Binary(), .args = interactive->InteractiveArgs(session)};
    if (auto* enver = dynamic_cast<cliworker::Enver*>(adapter.get())) {
      // Only the account is filled in, so that the program opens under the account the job ran
      // with. Adapters that are not an Enver leave env empty, and the program then simply inherits
      // this process's environment.
      workers::Turn turn;
      turn.account = job.account;
      target.env = enver->Env(turn);
    }
    return target;
  }
  return base::Failf("the {} CLI cannot be opened interactively on this machine", job.cli);
}

base::Status RunAttached(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                         const std::vector<std::string>& extra_env) {
  base::ProcessSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = dir;
  // The extra entries are merged into a full copy of the current environment, so that PATH, HOME
  // and TERM still reach the program.
  if (!extra_env.empty()) spec.env = base::MergeEnv(base::CurrentEnviron(), extra_env);
  spec.inherit_stdio = true;
  // The program reads the owner's terminal, so it stays in the terminal's
  // foreground group, and Ctrl-C reaches it as it would typed at a shell.
  spec.own_process_group = false;
  // Uses the background context and not the one that SIGINT cancels. A Ctrl-C meant for the agent
  // therefore does not end the wait, and OpenHoldingTheLock keeps the lock until the program has
  // really ended.
  VORN_ASSIGN_OR_RETURN(const base::ProcessResult result, base::RunProcess(base::Background(), spec));
  if (!result.Success()) return base::Failf("{}: {}", program, result.StatusText());
  return base::Ok();
}

}  // namespace vorn::cmd
