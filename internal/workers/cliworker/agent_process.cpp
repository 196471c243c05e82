#include "internal/workers/cliworker/agent_process.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <thread>

#include "internal/base/event.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/ghauth/bind.h"
#include "internal/projectsecrets/redact.h"
#include "internal/projectsecrets/secrets.h"

namespace vorn::cliworker {
namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kStderrLines = 20;
constexpr base::Duration kLongestTick = std::chrono::seconds(30);
// Descendants that keep the output pipes open are cut off this long after
// the program exits.
constexpr base::Duration kPipeWait = std::chrono::seconds(1);

int64_t NowNanos() { return Steady::now().time_since_epoch().count(); }

bool IsFrame(std::string_view line) {
  if (line.starts_with("at ")) return true;  // a frame's source location
  size_t digits = 0;
  while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
  return digits > 0 && line.substr(digits).starts_with(":");
}

// The last non-blank standard-error lines, trimmed, oldest first, without
// backtraces: a program that prints one after its error (Rust programs with
// RUST_BACKTRACE set) would otherwise leave a frame as the last line.
class StderrRing {
 public:
  void Add(std::string_view line) {
    line = base::TrimSpace(line);
    if (line.empty()) return;
    if (line == "stack backtrace:" || line == "Stack backtrace:") {
      in_backtrace_ = true;
      return;
    }
    if (line.starts_with("note: ") && line.find("RUST_BACKTRACE") != std::string_view::npos) return;
    if (in_backtrace_ && IsFrame(line)) return;
    in_backtrace_ = false;
    lines_.emplace_back(line);
    if (lines_.size() > kStderrLines) lines_.pop_front();
  }
  std::string Joined() const {
    std::string out;
    for (const auto& l : lines_) {
      if (!out.empty()) out += '\n';
      out += l;
    }
    return out;
  }

 private:
  std::deque<std::string> lines_;
  bool in_backtrace_ = false;
};

// Ticks at a quarter of the starting limit (at most 30 s) and stops the run
// when the time since the last output line reaches the limit asked at that
// tick. The stop ends the run's own context, which makes the process runner
// send SIGTERM to the group and SIGKILL after the grace period.
class SilenceWatch {
 public:
  SilenceWatch(const std::function<base::Duration()>& limit, const std::atomic<int64_t>& last_output,
               base::CancelFunc stop_run) {
    if (!limit) return;
    const base::Duration start = limit();
    if (start <= base::Duration::zero()) return;
    const base::Duration period = std::clamp<base::Duration>(start / 4, std::chrono::milliseconds(1), kLongestTick);
    thread_ = std::jthread([this, &limit, &last_output, period, stop_run = std::move(stop_run)] {
      while (!stop_.WaitFor(period)) {
        const base::Duration d = limit();
        if (d > base::Duration::zero() && base::Duration(NowNanos() - last_output.load()) >= d) {
          fired_ = true;
          stop_run();
          return;
        }
      }
    });
  }
  ~SilenceWatch() { Stop(); }

  void Stop() {
    stop_.Close();
    if (thread_.joinable()) thread_.join();
  }
  bool Fired() const { return fired_.load(); }

 private:
  base::Event stop_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

}  // namespace

const base::Error& ErrSilent() {
  static const base::Error e = base::Error::Sentinel("the agent printed nothing for too long and was stopped");
  return e;
}

std::vector<std::string> AgentEnv(const std::vector<std::string>& inherited, const std::vector<std::string>& extra) {
  return base::MergeEnv(base::FilterEnv(inherited, {"RUNNER_NO_BROWSER=", "QUORVANE_", "VORN_"}), extra);
}

AgentExit RunAgentProcess(const base::Context& ctx, const AgentRun& run) {
  std::vector<std::string> extra = ghauth::EnvForDir(ctx, run.dir);
  for (auto& e : projectsecrets::Environment(ctx)) extra.push_back(std::move(e));
  extra.insert(extra.end(), run.env.begin(), run.env.end());

  std::atomic<int64_t> last_output{NowNanos()};
  StderrRing ring;

  base::ProcessSpec spec;
  spec.argv.push_back(run.program);
  spec.argv.insert(spec.argv.end(), run.args.begin(), run.args.end());
  spec.env = AgentEnv(projectsecrets::StripRelayEnvironment(base::CurrentEnviron()), extra);
  spec.dir = run.dir;
  if (!run.stdin_text.empty()) spec.stdin_data = run.stdin_text;
  spec.own_process_group = true;
  spec.kill_group_on_exit = true;
  spec.kill_grace = run.kill_grace;
  spec.pipe_wait = kPipeWait;
  spec.keep_output = false;
  spec.max_line = kMaxAgentLine;
  auto counts = [&](std::string_view line) { return !run.idle_line || !run.idle_line(line); };
  spec.on_stdout_line = [&](std::string_view line) {
    if (line.empty()) return;
    if (counts(line)) last_output = NowNanos();
    if (run.on_line) run.on_line(line);
  };
  spec.on_stdout_dropped = [&] {
    if (run.on_dropped) run.on_dropped();
  };
  spec.on_stderr_line = [&](std::string_view line) {
    if (line.empty()) return;
    if (counts(line)) last_output = NowNanos();
    ring.Add(line);
  };
  spec.on_stderr_dropped = [] {};

  auto proc = base::Process::Start(spec);
  if (!proc) return {"", base::Fail(proc.error())};
  if (run.on_start) run.on_start((*proc)->Pid());

  auto [run_ctx, stop_run] = base::WithCancel(ctx);
  SilenceWatch silence(run.stall_after, last_output, stop_run);
  const base::ProcessResult result = (*proc)->Wait(run_ctx);
  silence.Stop();
  stop_run();
  if (run.on_exit) run.on_exit();

  AgentExit out;
  out.stderr_tail = projectsecrets::RedactOutput(ctx, ring.Joined());
  if (ctx.IsDone()) {
    out.status = ctx.Err();
  } else if (silence.Fired()) {
    out.status = base::Fail(ErrSilent());
  } else if (!result.Success()) {
    out.status = base::Fail(base::Error(result.StatusText()));
  }
  return out;
}

}  // namespace vorn::cliworker
