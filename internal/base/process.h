// Child processes: the one runner every package uses to start outside
// programs (git, gh, agents, check commands, set-up tasks).
//
// A child gets an explicit argv (never a shell unless the job is to run a
// shell command), the environment it is given, a working folder, by default
// its own process group, and pipes or a pseudo-terminal. Its output is
// captured or only streamed, and optionally split into lines of a bounded
// length. A time-out or the end of the caller's context stops the whole
// group: SIGTERM, then SIGKILL after a grace period (or SIGKILL at once);
// kill_group_on_exit also ends what the child leaves behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::base {

struct ProcessSpec {
  // argv[0] is looked up on the PATH of env (when given) or of this process,
  // unless it contains a '/'. A relative path with a '/' ("./tool") names a
  // file in the child's working folder, as it would typed in a shell there.
  std::vector<std::string> argv{};
  // "K=V" entries, passed exactly; nullopt inherits this process's environment.
  // MergeEnv builds one from an inherited list and the child's own entries.
  std::optional<std::vector<std::string>> env{};
  // Working folder (relative to ours); empty keeps ours.
  std::string dir{};
  // The child calls setpgid(0, 0), and stopping it signals the whole group.
  // A pseudo-terminal child always leads its own session and group.
  bool own_process_group = true;
  // When the child exits, SIGKILL whatever it left running in its group,
  // before the child is reaped (so the group id cannot have been reused).
  // Leftovers then release the output pipes at once and cost no pipe_wait.
  // Needs the child's own group (own_process_group or pty); a descendant
  // that moved to a group of its own is not reached.
  bool kill_group_on_exit = false;
  // Zero means no time-out; counted from the start.
  Duration timeout{0};
  // SIGTERM, then SIGKILL after this long; zero sends SIGKILL at once.
  Duration kill_grace{std::chrono::seconds(5)};
  // Written to the child's standard input, which is then closed. With
  // nullopt the child reads /dev/null, unless interactive_stdin is set.
  std::optional<std::string> stdin_data{};
  // With no stdin_data: standard input is a pipe fed by Process::Write and
  // closed by Process::CloseStdin.
  bool interactive_stdin = false;
  // With no stdin_data: standard input is this process's own, for a program
  // that talks with the owner at the terminal (set own_process_group to
  // false too, or reading a terminal stops the child).
  bool inherit_stdin = false;
  // Standard input, output and error on one pseudo-terminal (for programs
  // that insist on a terminal, such as interactive sign-ins). All output is
  // read into stdout_data, bytes unchanged (CRLF stays CRLF). Write goes to
  // the terminal; stdin_data is written to it but the terminal stays open.
  bool pty = false;
  // With pty: the terminal starts in raw mode: no echo of what is written
  // to it, no line editing or signal keys, and output bytes pass untouched
  // ("\n" is not turned into "\r\n"), for programs that read a secret or
  // single keys from their terminal.
  bool pty_raw = false;
  // With pty: the terminal's size. Programs that draw to the width (long
  // addresses, progress bars) wrap at pty_cols.
  unsigned short pty_rows = 24;
  unsigned short pty_cols = 80;
  // Standard input, output and error are this process's own (the owner's
  // terminal, for an interactive program): nothing is piped or read, and
  // the result's output stays empty. Not with pty, stdin_data or
  // interactive_stdin. A program that reads the terminal must stay in its
  // foreground group: set own_process_group to false.
  bool inherit_stdio = false;
  // Standard output and error are this process's own, as with
  // inherit_stdio, while standard input follows the rules above: for a
  // program the owner watches at the terminal but never answers. Not with
  // pty or merge_stderr.
  bool inherit_output = false;
  // Standard error shares the standard-output pipe (as 2>&1 does), so
  // stdout_data holds both streams in the order they were written and
  // stderr_data stays empty. Ignored with pty.
  bool merge_stderr = false;
  // False: output is only streamed to the line callbacks and stdout_data and
  // stderr_data stay empty, so a long-running child costs no memory beyond
  // the line being assembled.
  bool keep_output = true;
  // Bytes kept of each of stdout_data and stderr_data; zero keeps all. The
  // rest is still read (and given to the line callbacks) but dropped, and
  // ProcessResult::truncated is set.
  size_t output_cap = 0;
  // After the child exits, how long to wait for its output pipes to reach
  // end-of-file; only a descendant still holding them open can make that
  // wait run out. Output already written is never lost to it: when it runs
  // out, everything then in the pipes is still read and handed on, however
  // slow the line callbacks are, and only then is reading stopped.
  Duration pipe_wait{std::chrono::seconds(2)};
  // Called for each line of output without its "\n" (and without a "\r"
  // right before it). At end-of-file a last line without a newline is a line
  // too; when reading was stopped by pipe_wait instead, the unfinished tail
  // is not handed on (the rest of it may never have been written) and
  // ProcessResult::output_cut is set. Called on the reading thread, never
  // two at once and in the order written; while one runs the child's output
  // is not read, so a slow callback slows the child down but loses nothing.
  std::function<void(std::string_view line)> on_stdout_line{};
  // Called with each chunk of standard output (the terminal's output with
  // pty) as soon as it is read, before the line callbacks see it: a prompt
  // that ends no line still reaches the caller at once. Same thread and
  // ordering rules as the line callbacks.
  std::function<void(std::string_view data)> on_stdout_data{};
  std::function<void(std::string_view line)> on_stderr_line{};
  // Longest line (in bytes, without its "\n") handed to a line callback;
  // zero means no limit. A longer line is skipped as it streams (never held
  // whole), its stream's dropped callback is called once for it, and the
  // next line is read normally.
  size_t max_line = 0;
  std::function<void()> on_stdout_dropped{};
  std::function<void()> on_stderr_dropped{};
};

struct ProcessResult {
  // The exit status, or -1 when the child was ended by a signal.
  int exit_code = -1;
  // The signal that ended the child, or 0.
  int term_signal = 0;
  // Stopped by us because the time-out passed / the context ended.
  bool timed_out = false;
  bool canceled = false;
  std::string stdout_data{};
  std::string stderr_data{};
  // Some output was dropped because of output_cap.
  bool truncated = false;
  // Reading stopped at pipe_wait while a descendant still held an output
  // open: what it writes later is not read.
  bool output_cut = false;
  // From the start until the child exited.
  Duration elapsed{0};

  bool Success() const { return exit_code == 0 && term_signal == 0 && !timed_out && !canceled; }
  // "exit status 1", "signal: killed", "signal: terminated", ...
  std::string StatusText() const;
};

// A started child. Destroying a Process that was not waited for kills it (its
// group when it has one) and reaps it.
class Process {
 public:
  // Fails (with "start <argv0>: <cause>") only when the child could not be
  // started: program not found, not executable, bad working folder, ...
  static Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const;
  // The child's process group when it has its own, else 0.
  pid_t Pgid() const;

  // Queues bytes for the child's standard input (pty or interactive_stdin).
  // Fails when there is no such input or it was closed.
  Status Write(std::string_view bytes);
  // Closes the standard-input pipe once the queued bytes are written. For a
  // pty it only stops further writes.
  void CloseStdin();

  // Sends sig to the child's group (or the child alone without one). Fails
  // once the child has been reaped.
  Status Signal(int sig);
  // SIGKILL, as Signal.
  Status Kill();

  // Waits for the child to exit, reaps it, and waits for its output to end
  // (or be cut at pipe_wait, see there); the line callbacks have all
  // returned by then. When ctx ends or the time-out passes first, stops the
  // child (SIGTERM, grace, SIGKILL) and sets canceled or timed_out. Later
  // calls return the same result.
  ProcessResult Wait(const Context& ctx);

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the child and waits for it. Fails only when it could not start (or
// ctx had already ended); an exit status, signal, time-out or cancellation is
// reported in the result.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec);

// Told of the children started through RunProcessTold, for a record that
// lets a later start find what a killed process left running.
class StartedProcesses {
 public:
  virtual ~StartedProcesses() = default;
  // pid started at a moment between not_before and not_after.
  virtual void Started(int64_t pid, Time not_before, Time not_after) = 0;
  virtual void Ended(int64_t pid) = 0;
};

// RunProcess, telling told (when not null) of the child while it runs: its
// start once it has one, its end once it has been reaped.
Result<ProcessResult> RunProcessTold(const Context& ctx, const ProcessSpec& spec, StartedProcesses* told);

// Starts a program that outlives this one and that nothing here waits for
// or stops, for a program that may run as long as the owner keeps it open
// (a desktop's opener may run the browser itself, in the foreground). It
// runs in a session of its own, with its standard input, output and error
// on /dev/null, and is not our child: a go-between starts it and exits at
// once, so the system reaps it. Only argv, env and dir of spec count.
// Returns once the program has started; fails (as Process::Start does)
// only when it could not be.
Status StartDetached(const ProcessSpec& spec);

// The sentinel in the chain when a program is not found on PATH.
const Error& ExecutableNotFound();

// Resolves name like a shell: a name with a '/' is used as is (it must be an
// executable file), otherwise the first executable regular file named name
// in the folders of path_env (":"-separated; an empty entry is "."). The
// error reads `exec: "name": executable file not found in $PATH`.
Result<std::string> FindExecutable(std::string_view name, std::string_view path_env);

// This process's environment as "K=V" entries.
std::vector<std::string> CurrentEnviron();
// This process's environment without the entries that begin with any of
// prefixes: "VORN_" drops every variable whose name starts so, "HOME=" drops
// exactly HOME.
std::vector<std::string> EnvironWithout(const std::vector<std::string>& prefixes);
// env without the entries that begin with any of prefixes (as above).
std::vector<std::string> FilterEnv(std::vector<std::string> env, const std::vector<std::string>& prefixes);
// The environment of a child: the entries of inherited that no later entry
// names again, in their order, followed by the entries of extra likewise.
// Each name (the text before the first '=') is kept once, with the value
// given last, so the child sees that value whatever its own lookup does: an
// entry of extra replaces an inherited one of the same name. Entries
// without '=' are left out.
std::vector<std::string> MergeEnv(std::vector<std::string> inherited, const std::vector<std::string>& extra);
// Sets key to value in env, replacing an existing entry (and dropping any
// duplicates of it) or appending one.
void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value);
// The value of key in env (the last entry wins, as exec does), or nullopt.
std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view key);

}  // namespace vorn::base
