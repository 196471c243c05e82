// Running one command step: its environment, its program, pipes or a
// pseudo-terminal the owner can type into, and the sentence its exit gives.
#include <filesystem>

#include "internal/base/strings.h"
#include "internal/runner/machinesetup/env.h"
#include "internal/runner/machinesetup/task.h"
#include "internal/runner/machinesetup/text.h"

namespace vorn::machinesetup {
namespace {

// The terminal: tall enough for a sign-in's screen, wide enough that long
// addresses and codes are never wrapped.
constexpr unsigned short kPtyRows = 50;
constexpr unsigned short kPtyCols = 1000;
// After the program ended: how long its output streams may stay open.
constexpr base::Duration kPipeWait = std::chrono::seconds(3);
constexpr base::Duration kPtyDrain = std::chrono::seconds(1);

// Receives one command's output: the beginning is collected for the next
// step, every chunk goes to the task.
class StepOutput {
 public:
  StepOutput(Manager& m, Manager::Task& t) : m_(m), t_(t) {}
  void Write(std::string_view chunk) {
    {
      std::lock_guard lock(mu_);
      if (text_.size() < kRawLimit) text_.append(chunk);
    }
    m_.appendOutput(t_, chunk);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  Manager& m_;
  Manager::Task& t_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace

// The error of a finished command, or none.
base::Status CommandError(const base::ProcessResult& run, const std::string& output, const Step& step) {
  const int code = run.term_signal != 0 || run.canceled || run.timed_out ? -1 : run.exit_code;
  if (code == 0) return base::Ok();
  for (int ok : step.OKExit) {
    if (ok == code) return base::Ok();
  }
  if (step.Explain) {
    if (std::string sentence = step.Explain(StripANSI(output)); !sentence.empty()) {
      return base::Fail(base::Error(std::move(sentence)));
    }
  }
  const std::string name = std::filesystem::path(step.Argv.at(0)).filename().string();
  if (code == -1) return base::Failf("{} was stopped", name);
  if (std::string line = FailureLine(output); !line.empty()) {
    return base::Failf("{} failed (exit {}): {}", name, code, line);
  }
  return base::Failf("{} failed (exit {})", name, code);
}

base::Result<std::string> Manager::RunCommand(const base::Context& ctx, Task& task, const Step& step) {
  std::vector<std::string> env = TaskEnv(base::CurrentEnviron(), o_.Home, step.Env);
  VORN_ASSIGN_OR_RETURN(std::string program, LookPathIn(step.Argv[0], EnvValue(env, "PATH")));
  if (!step.TokenFor.empty()) {
    auto token = o_.GitHubToken(ctx, step.TokenFor);
    if (!token) {
      return base::Failf("no GitHub token for {} on this machine; sign in to GitHub from the console first",
                         step.TokenFor);
    }
    {
      std::lock_guard lock(mu_);
      task.secrets.push_back(*token);
    }
    env.push_back("GH_TOKEN=" + *token);
  }
  if (step.PTY) env.push_back("TERM=xterm-256color");

  StepOutput out(*this, task);
  base::ProcessSpec spec;
  spec.argv = step.Argv;
  spec.argv[0] = program;
  spec.env = base::MergeEnv({}, env);  // the last entry of a name wins
  spec.dir = o_.Home;
  spec.kill_grace = base::Duration::zero();
  spec.keep_output = false;
  spec.on_stdout_data = [&out](std::string_view chunk) { out.Write(chunk); };
  if (step.PTY) {
    spec.pty = true;
    spec.pty_rows = kPtyRows;
    spec.pty_cols = kPtyCols;
    spec.pipe_wait = kPtyDrain;
  } else {
    spec.merge_stderr = true;
    spec.pipe_wait = kPipeWait;
  }
  VORN_ASSIGN_OR_RETURN(std::unique_ptr<base::Process> started, base::Process::Start(spec));
  std::shared_ptr<base::Process> process = std::move(started);
  if (step.PTY) setInput(task, process, step);
  const base::ProcessResult run = process->Wait(ctx);
  if (step.PTY) setInput(task, nullptr, step);
  std::string text = out.Text();
  VORN_RETURN_IF_ERROR(CommandError(run, text, step));
  return text;
}

}  // namespace vorn::machinesetup
