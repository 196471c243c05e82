// Starting, feeding, reading, stopping and reaping child processes.
//
// Threads per child: a reaper that blocks in waitid() until the child exits
// (without reaping it, so its pid and group id cannot be reused while we may
// still signal them), and one I/O thread that polls the output pipes (or the
// terminal), writes queued standard input and splits lines. Wait() reaps.
//
// Reading ends at end-of-file on every output. When pipe_wait runs out after
// the child's exit first (a descendant holds an output open), Wait() asks the
// I/O thread to cut: it reads what the pipes hold at that moment, and what
// follows as long as no writer is left, hands on the complete lines and
// stops. The pipes hold at most their capacity, so a descendant that keeps
// writing cannot stretch the cut, and nothing the child wrote is lost to a
// slow line callback.
#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/platform.h"

namespace vorn::base {
namespace {

using Steady = std::chrono::steady_clock;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close-on-exec; the child's ends are made inheritable by dup2.
Status MakePipe(int fds[2]) {
  if (OpenPipe(fds) != 0) return Fail(ErrnoError(errno, "pipe"));
  return Ok();
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A pseudo-terminal pair, both ends close-on-exec; raw turns off echo, line
// editing, signal keys and output processing.
Status OpenPty(int& master, int& slave, const ProcessSpec& spec) {
  std::string name;
  master = OpenTerminal(name);
  if (master < 0) return Fail(ErrnoError(errno, "open pseudo-terminal"));
  slave = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int err = errno;
    CloseFd(master);
    return Fail(ErrnoError(err, "open", name));
  }
  struct winsize ws {};
  ws.ws_row = spec.pty_rows;
  ws.ws_col = spec.pty_cols;
  ::ioctl(slave, TIOCSWINSZ, &ws);
  if (spec.pty_raw) {
    struct termios t {};
    int rc = ::tcgetattr(slave, &t);
    if (rc == 0) {
      ::cfmakeraw(&t);
      rc = ::tcsetattr(slave, TCSANOW, &t);
    }
    if (rc != 0) {
      int err = errno;
      CloseFd(slave);
      CloseFd(master);
      return Fail(ErrnoError(err, "set raw mode on", name));
    }
  }
  return Ok();
}

// What the child reports through the status pipe when it fails before exec.
struct ChildFailure {
  int stage;  // kStageChdir or kStageExec
  int code;   // errno
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed.
struct ChildSetup {
  const char* exe = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir = nullptr;
  std::array<int, 3> stdio{-1, -1, -1};
  int slave = -1;  // pty: becomes the controlling terminal
  bool new_group = false;
  // Started through a go-between that leads a new session, starts the
  // program and exits at once (ChildDetach): the program is not our child.
  bool detach = false;
  int status_fd = -1;
};

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// What the child of spec runs: exe with spec's argv in spec's folder, with
// env (which must outlive the start) as its environment.
ChildSetup ChildOf(const ProcessSpec& spec, const std::string& exe, const std::vector<std::string>& env) {
  ChildSetup child;
  child.exe = exe.c_str();
  child.argv = CStrings(spec.argv);
  child.envp = CStrings(env);
  child.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  return child;
}

[[noreturn]] void ChildFail(int status_fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(status_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Moves fd to 3 or above so that dup2 onto 0..2 cannot clobber it.
int AboveStdio(int fd) { return fd >= 0 && fd < 3 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

[[noreturn]] void ChildExec(ChildSetup& s) {
  // Started with vfork semantics the child shares the parent's memory until
  // exec, so none of the parent's signal handlers may run here: every caught
  // signal goes back to its default (exec would do so anyway) before the
  // mask, blocked by the parent around the start, is cleared.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  s.status_fd = AboveStdio(s.status_fd);
  for (int& fd : s.stdio) fd = AboveStdio(fd);
  if (s.slave >= 0) {
    ::setsid();
    ::ioctl(s.slave, TIOCSCTTY, 0);
  } else if (s.new_group) {
    ::setpgid(0, 0);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(s.stdio[i], i) < 0) ChildFail(s.status_fd, kStageExec);
  }
  if (s.dir != nullptr && ::chdir(s.dir) != 0) ChildFail(s.status_fd, kStageChdir);
  // Everything of ours is close-on-exec already; this also catches
  // descriptors that other code opened without the flag.
  CloseDescriptorsFrom(3, s.status_fd);
  ::execve(s.exe, s.argv.data(), s.envp.data());
  ChildFail(s.status_fd, kStageExec);
}

// The go-between of a detached start: it leads a session of its own (so
// the program, not a session leader, can never take a terminal as its
// own) and exits as soon as the program has exec'd. vfork rather than
// fork: it runs no fork handlers, touches none of the memory it may share
// with the parent, and holds the go-between until the exec, so its end
// tells the parent the start is over.
[[noreturn]] void ChildDetach(ChildSetup& s) {
  ::setsid();
  const pid_t pid = ::vfork();
  if (pid == 0) ChildExec(s);
  if (pid < 0) ChildFail(s.status_fd, kStageExec);
  ::_exit(0);
}

[[noreturn]] void ChildMain(ChildSetup& s) {
  if (s.detach) ChildDetach(s);
  ChildExec(s);
}

// Starts the child running ChildMain. Outside the sanitizer builds it shares
// this process's memory until it execs (StartSharingMemory), so starting a
// program copies no page tables and takes no copy-on-write faults however
// large the runner has grown; a plain fork cost milliseconds per git run.
// setup is the parent's own then, and the child changes only its plain
// descriptor numbers, which the parent no longer reads. Every signal is
// blocked around the start.
pid_t StartChild(ChildSetup& child) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' bookkeeping must not see a second process run on it.
  const pid_t pid = ::fork();
  if (pid == 0) ChildMain(child);
#else
  const pid_t pid = StartSharingMemory([](void* setup) { ChildMain(*static_cast<ChildSetup*>(setup)); }, &child);
#endif
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// Splits a stream into lines for a callback; keeps the unfinished line, up
// to max bytes (zero: no limit). A longer line is skipped as it streams and
// reported once to on_dropped.
class LineSplitter {
 public:
  LineSplitter(const std::function<void(std::string_view)>& on_line, const std::function<void()>& on_dropped,
               size_t max)
      : on_line_(on_line), on_dropped_(on_dropped), max_(max) {}

  void Feed(std::string_view data) {
    if (!on_line_) return;
    for (;;) {
      const size_t nl = data.find('\n');
      Add(data.substr(0, nl));
      if (nl == std::string_view::npos) return;
      EndLine();
      data.remove_prefix(nl + 1);
    }
  }

  // At end-of-file: an unfinished last line is a line.
  void Finish() {
    if (!buf_.empty()) EndLine();
  }

 private:
  void Add(std::string_view piece) {
    if (dropping_ || piece.empty()) return;
    if (max_ > 0 && buf_.size() + piece.size() > max_) {
      buf_.clear();
      dropping_ = true;
      if (on_dropped_) on_dropped_();
      return;
    }
    buf_.append(piece);
  }

  void EndLine() {
    if (!dropping_) {
      std::string_view line = buf_;
      if (line.ends_with('\r')) line.remove_suffix(1);
      on_line_(line);
    }
    buf_.clear();
    dropping_ = false;
  }

  const std::function<void(std::string_view)>& on_line_;
  const std::function<void()>& on_dropped_;
  const size_t max_;
  std::string buf_;
  bool dropping_ = false;
};

// One output being read: open until end-of-file.
struct OutStream {
  int fd;
  bool open;
  std::string& data;
  LineSplitter lines;
  const std::function<void(std::string_view)>* on_data = nullptr;  // may be empty
};

}  // namespace

struct Process::Impl {
  ProcessSpec spec;
  pid_t pid = -1;
  bool signal_group = false;
  Steady::time_point start;

  // Output: pipes, or the pty master as out_fd (err_fd unused).
  int out_fd = -1;
  int err_fd = -1;
  int wake_r = -1;
  int wake_w = -1;

  // Standard input, shared with Write/CloseStdin. in_fd is the pipe's write
  // end, or the pty master (then owned by out_fd and never closed here).
  std::mutex in_mu;
  int in_fd = -1;
  bool in_writable = false;     // Write may queue
  bool close_in_after = false;  // close in_fd once pending_in is written
  std::string pending_in;
  bool cut_io = false;  // pipe_wait ran out: read what is there and stop

  // Written by the I/O thread only, read by Wait after joining it.
  std::string out_data;
  std::string err_data;
  bool truncated = false;
  bool output_cut = false;
  Event io_done;
  std::jthread io_thread;

  // Exit: the reaper closes exited; Wait reaps under sig_mu so that Signal
  // never targets a pid that may have been reused.
  Event exited;
  std::atomic<int64_t> exit_ns{0};  // steady clock at exit
  std::jthread reaper;
  std::mutex sig_mu;
  bool reaped = false;

  std::mutex wait_mu;
  std::optional<ProcessResult> result;

  ~Impl() {
    if (!result && pid > 0) {
      ::kill(signal_group ? -pid : pid, SIGKILL);
      WaitUntilDone(Event::Never());
    }
    CloseFd(out_fd);
    CloseFd(err_fd);
    CloseFd(wake_r);
    CloseFd(wake_w);
  }

  void Wake() {
    char b = 1;
    ssize_t ignored = ::write(wake_w, &b, 1);
    (void)ignored;
  }

  Status SendSignal(int sig) {
    std::lock_guard lock(sig_mu);
    if (reaped || pid <= 0) return Failf("signal process {}: process already finished", pid);
    if (::kill(signal_group ? -pid : pid, sig) != 0 && errno != ESRCH) {
      return Fail(ErrnoError(errno, "signal process", std::to_string(pid)));
    }
    return Ok();
  }

  void ReaperLoop() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // The child is a zombie, not yet reaped: its group id still names its
    // group and no other.
    if (spec.kill_group_on_exit) ::kill(-pid, SIGKILL);
    exit_ns = Steady::now().time_since_epoch().count();
    exited.Close();
  }

  // Reaps the exited child; returns the raw wait status, or -1 when it was
  // reaped elsewhere.
  int Reap() {
    std::lock_guard lock(sig_mu);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped = true;
    return r == pid ? status : -1;
  }

  void Terminate() {
    if (spec.kill_grace > Duration::zero()) {
      (void)SendSignal(SIGTERM);
      exited.WaitFor(spec.kill_grace);
    }
    // Also when the child already went: members of its group that ignored
    // SIGTERM must not outlive it. The child is not reaped yet, so its group
    // id is still reserved.
    (void)SendSignal(SIGKILL);
  }

  void Store(std::string& into, std::string_view data) {
    if (!spec.keep_output) return;
    if (spec.output_cap == 0 || into.size() + data.size() <= spec.output_cap) {
      into.append(data);
      return;
    }
    into.append(data.substr(0, spec.output_cap - std::min(spec.output_cap, into.size())));
    truncated = true;
  }

  // Reads once, at most max bytes, from the stream and hands the bytes on;
  // marks it closed at end-of-file (EIO is how a pty says it) or an error.
  // Returns the number of bytes read.
  size_t ReadFrom(OutStream& s, size_t max = SIZE_MAX) {
    char buf[64 * 1024];
    ssize_t n;
    while ((n = ::read(s.fd, buf, std::min(sizeof buf, max))) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
      s.open = n < 0 && errno == EAGAIN;
      return 0;
    }
    std::string_view data(buf, static_cast<size_t>(n));
    Store(s.data, data);
    if (s.on_data != nullptr && *s.on_data) (*s.on_data)(data);
    s.lines.Feed(data);
    return data.size();
  }

  // The cut: reads what the stream holds now, then goes on to end-of-file
  // only while no writer is left (what remains is then bounded).
  void Drain(OutStream& s) {
    int held = 0;
    if (!s.open || ::ioctl(s.fd, FIONREAD, &held) != 0) held = 0;
    for (size_t left = static_cast<size_t>(held); s.open && left > 0;) {
      const size_t n = ReadFrom(s, left);
      if (n == 0) break;
      left -= n;
    }
    while (s.open) {
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLHUP | POLLERR))) return;
      if (ReadFrom(s) == 0) return;
    }
  }

  // Writes what is queued for standard input, without blocking.
  void FlushInput() {
    std::lock_guard lock(in_mu);
    while (in_fd >= 0 && !pending_in.empty()) {
      ssize_t n = ::write(in_fd, pending_in.data(), pending_in.size());
      if (n > 0) {
        pending_in.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR)) continue;
      if (n < 0 && errno == EAGAIN) return;
      // The reader is gone: nothing more can be delivered.
      pending_in.clear();
      in_writable = false;
      CloseInputLocked();
      return;
    }
    if (in_fd >= 0 && close_in_after) CloseInputLocked();
  }

  void CloseInputLocked() {
    if (!spec.pty) CloseFd(in_fd);
    in_fd = -1;
  }

  void IoLoop() {
    // A write to a closed pipe must fail with EPIPE, not kill us.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    OutStream out{out_fd,
                  out_fd >= 0,
                  out_data,
                  {spec.on_stdout_line, spec.on_stdout_dropped, spec.max_line},
                  &spec.on_stdout_data};
    OutStream err{err_fd, err_fd >= 0, err_data, {spec.on_stderr_line, spec.on_stderr_dropped, spec.max_line}};
    for (;;) {
      FlushInput();
      bool want_write, cut;
      {
        std::lock_guard lock(in_mu);
        cut = cut_io;
        want_write = in_fd >= 0 && !pending_in.empty() && (!spec.pty || out.open);
      }
      if (cut) {
        Drain(out);
        Drain(err);
        break;
      }
      if (!out.open && !err.open && !want_write) break;

      std::array<pollfd, 4> fds{};
      size_t n = 0;
      fds[n++] = {wake_r, POLLIN, 0};
      const size_t out_i = out.open ? n++ : SIZE_MAX;
      if (out.open) fds[out_i] = {out.fd, short(POLLIN | (spec.pty && want_write ? POLLOUT : 0)), 0};
      const size_t err_i = err.open ? n++ : SIZE_MAX;
      if (err.open) fds[err_i] = {err.fd, POLLIN, 0};
      if (want_write && !spec.pty) fds[n++] = {in_fd, POLLOUT, 0};
      if (::poll(fds.data(), n, -1) < 0) continue;  // EINTR

      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(wake_r, drain, sizeof drain) > 0) {
        }
      }
      constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
      if (out.open && (fds[out_i].revents & kReadable)) ReadFrom(out);
      if (err.open && (fds[err_i].revents & kReadable)) ReadFrom(err);
    }
    // A stream still open was cut: its unfinished line may never have been
    // completed, so it is not handed on as one.
    for (OutStream* s : {&out, &err}) {
      if (s->open) {
        output_cut = true;
      } else {
        s->lines.Finish();
      }
    }
    {
      std::lock_guard lock(in_mu);
      in_writable = false;
      CloseInputLocked();
    }
    io_done.Close();
  }

  // Ends reading once the output is at end-of-file, or pipe_wait after the
  // child's exit with what the pipes hold then.
  void FinishIo(Steady::time_point exit_at) {
    if (!io_done.WaitUntil(exit_at + spec.pipe_wait)) {
      {
        std::lock_guard lock(in_mu);
        cut_io = true;
      }
      Wake();
    }
    if (io_thread.joinable()) io_thread.join();
  }

  ProcessResult WaitUntilDone(const Event& done) {
    std::lock_guard lock(wait_mu);
    if (result) return *result;
    ProcessResult r;
    std::optional<Steady::time_point> deadline;
    if (spec.timeout > Duration::zero()) deadline = start + spec.timeout;
    std::array<Event, 2> events{exited, done};
    auto first = WaitAny(events, deadline);
    if (!first || *first != 0) {
      (first ? r.canceled : r.timed_out) = true;
      Terminate();
    }
    exited.Wait();
    if (reaper.joinable()) reaper.join();
    const int status = Reap();
    const Steady::time_point exit_at{Steady::duration(exit_ns.load())};
    r.elapsed = std::chrono::duration_cast<Duration>(exit_at - start);
    if (status >= 0 && WIFEXITED(status)) {
      r.exit_code = WEXITSTATUS(status);
    } else if (status >= 0 && WIFSIGNALED(status)) {
      r.term_signal = WTERMSIG(status);
    }

    FinishIo(exit_at);
    r.stdout_data = std::move(out_data);
    r.stderr_data = std::move(err_data);
    r.truncated = truncated;
    r.output_cut = output_cut;
    result = r;
    return r;
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;

pid_t Process::Pid() const { return impl_->pid; }
pid_t Process::Pgid() const { return impl_->signal_group ? impl_->pid : 0; }

Status Process::Write(std::string_view bytes) {
  {
    std::lock_guard lock(impl_->in_mu);
    if (!impl_->in_writable) return Failf("write to process {}: standard input is not open", impl_->pid);
    impl_->pending_in.append(bytes);
  }
  impl_->Wake();
  return Ok();
}

void Process::CloseStdin() {
  {
    std::lock_guard lock(impl_->in_mu);
    impl_->in_writable = false;
    impl_->close_in_after = true;
  }
  impl_->Wake();
}

Status Process::Signal(int sig) { return impl_->SendSignal(sig); }
Status Process::Kill() { return impl_->SendSignal(SIGKILL); }

ProcessResult Process::Wait(const Context& ctx) { return impl_->WaitUntilDone(ctx.Done()); }

namespace {

// The descriptors of one start attempt; whatever is still set when it goes
// out of scope is closed.
struct StartFds {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int status[2] = {-1, -1};
  int wake[2] = {-1, -1};
  int master = -1;
  int slave = -1;
  int devnull = -1;

  ~StartFds() {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &status[0], &status[1], &wake[0], &wake[1],
                    &master, &slave, &devnull}) {
      CloseFd(*fd);
    }
  }
};

Status OpenStdio(const ProcessSpec& spec, StartFds& f, ChildSetup& child) {
  if (spec.inherit_stdio) {
    child.stdio = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    return Ok();
  }
  if (spec.pty) {
    if (auto s = OpenPty(f.master, f.slave, spec); !s) return s;
    child.stdio = {f.slave, f.slave, f.slave};
    child.slave = f.slave;
    return Ok();
  }
  if (spec.stdin_data || spec.interactive_stdin) {
    if (auto s = MakePipe(f.in); !s) return s;
    child.stdio[0] = f.in[0];
  } else if (spec.inherit_stdin) {
    child.stdio[0] = STDIN_FILENO;
  } else {
    f.devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (f.devnull < 0) return Fail(ErrnoError(errno, "open", "/dev/null"));
    child.stdio[0] = f.devnull;
  }
  if (spec.inherit_output) {
    child.stdio[1] = STDOUT_FILENO;
    child.stdio[2] = STDERR_FILENO;
    return Ok();
  }
  if (auto s = MakePipe(f.out); !s) return s;
  child.stdio[1] = f.out[1];
  if (spec.merge_stderr) {
    // One pipe for both streams keeps their bytes in the order written.
    child.stdio[2] = f.out[1];
    return Ok();
  }
  if (auto s = MakePipe(f.err); !s) return s;
  child.stdio[2] = f.err[1];
  return Ok();
}

// What a child's report of a failed start means.
Error StartError(const ChildFailure& failure, const ProcessSpec& spec, const std::string& exe) {
  if (failure.stage == kStageChdir) return ErrnoError(failure.code, "chdir", spec.dir);
  return ErrnoError(failure.code, "fork/exec", exe);
}

// Reads the child's report from the status pipe: nothing (end-of-file) means
// exec succeeded.
std::optional<ChildFailure> ReadChildFailure(int fd) {
  ChildFailure f{};
  ssize_t n;
  while ((n = ::read(fd, &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof f)) return f;
  return std::nullopt;
}

// The absolute path of the program spec runs: argv[0] looked up on the
// PATH of its environment (or ours). A relative path with a '/' names a
// file in the child's working folder, as it would typed in a shell there; a
// program found through a relative PATH entry is taken from here. Either
// way the child gets an absolute path, since it changes folder before exec.
Result<std::string> ProgramPath(const ProcessSpec& spec) {
  const std::string& name = spec.argv[0];
  std::optional<std::string> path_env;
  if (spec.env) path_env = LookupEnv(*spec.env, "PATH");
  if (!path_env) {
    const char* ours = ::getenv("PATH");
    path_env = ours != nullptr ? ours : "";
  }
  const bool has_slash = name.find('/') != std::string::npos;
  std::string lookup = has_slash && name[0] != '/' && !spec.dir.empty() ? spec.dir + "/" + name : name;
  auto exe = FindExecutable(lookup, *path_env);
  if (!exe) return Fail(exe.error());
  if ((*exe)[0] != '/') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(*exe, ec);
    if (ec) return Failf("resolve {}: {}", *exe, ec.message());
    *exe = abs.string();
  }
  return exe;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Failf("start: no command");
  const std::string& name = spec.argv[0];
  auto fail = [&](const Error& cause) { return Fail(Wrap(cause, "start {}", name)); };
  if (spec.pty_raw && !spec.pty) return fail(Error("pty_raw needs pty"));
  if (spec.inherit_stdio && (spec.pty || spec.stdin_data || spec.interactive_stdin)) {
    return fail(Error("inherit_stdio takes no other input or terminal"));
  }
  if (spec.inherit_output && (spec.pty || spec.merge_stderr)) {
    return fail(Error("inherit_output takes no terminal or merged output"));
  }
  if (spec.kill_group_on_exit && !spec.own_process_group && !spec.pty) {
    return fail(Error("kill_group_on_exit needs a process group of its own"));
  }

  auto exe = ProgramPath(spec);
  if (!exe) return fail(exe.error());

  std::vector<std::string> env_storage = spec.env ? *spec.env : CurrentEnviron();
  ChildSetup child = ChildOf(spec, *exe, env_storage);
  child.new_group = spec.own_process_group;

  StartFds f;
  if (auto s = OpenStdio(spec, f, child); !s) return fail(s.error());
  if (auto s = MakePipe(f.status); !s) return fail(s.error());
  if (auto s = MakePipe(f.wake); !s) return fail(s.error());
  child.status_fd = f.status[1];

  auto impl = std::make_unique<Impl>();
  impl->start = Steady::now();
  pid_t pid = StartChild(child);
  if (pid < 0) return fail(ErrnoError(errno, "fork"));

  impl->pid = pid;
  impl->signal_group = spec.pty || spec.own_process_group;
  // Also from this side, so the group exists before anyone signals it.
  if (spec.own_process_group && !spec.pty) ::setpgid(pid, pid);
  for (int* fd : {&f.status[1], &f.slave, &f.in[0], &f.out[1], &f.err[1]}) CloseFd(*fd);

  if (auto failure = ReadChildFailure(f.status[0])) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    impl->result = ProcessResult{};  // nothing left to wait for
    return fail(StartError(*failure, spec, *exe));
  }

  impl->spec = spec;
  impl->spec.stdin_data.reset();
  if (spec.pty) {
    impl->out_fd = std::exchange(f.master, -1);
    impl->in_fd = impl->out_fd;
    SetNonBlocking(impl->out_fd);
  } else {
    impl->out_fd = std::exchange(f.out[0], -1);
    impl->err_fd = std::exchange(f.err[0], -1);
    impl->in_fd = std::exchange(f.in[1], -1);
    for (int fd : {impl->out_fd, impl->err_fd, impl->in_fd}) {
      if (fd >= 0) SetNonBlocking(fd);
    }
  }
  impl->wake_r = std::exchange(f.wake[0], -1);
  impl->wake_w = std::exchange(f.wake[1], -1);
  SetNonBlocking(impl->wake_r);
  SetNonBlocking(impl->wake_w);
  if (spec.stdin_data) impl->pending_in = *spec.stdin_data;
  // A pipe given stdin_data is closed after it; a terminal stays open.
  impl->close_in_after = spec.stdin_data && !spec.pty;
  impl->in_writable = impl->in_fd >= 0 && !impl->close_in_after;

  Impl* raw = impl.get();
  impl->reaper = std::jthread([raw] { raw->ReaperLoop(); });
  impl->io_thread = std::jthread([raw] { raw->IoLoop(); });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Status StartDetached(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Failf("start: no command");
  auto fail = [&](const Error& cause) { return Fail(Wrap(cause, "start {}", spec.argv[0])); };
  auto exe = ProgramPath(spec);
  if (!exe) return fail(exe.error());

  std::vector<std::string> env_storage = spec.env ? *spec.env : CurrentEnviron();
  ChildSetup child = ChildOf(spec, *exe, env_storage);
  child.detach = true;

  // Nothing of ours stays open in the program: a pipe it kept would tie it
  // to this process, and one it wrote to after we ended would kill it.
  StartFds f;
  f.devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (f.devnull < 0) return fail(ErrnoError(errno, "open", "/dev/null"));
  child.stdio = {f.devnull, f.devnull, f.devnull};
  if (auto s = MakePipe(f.status); !s) return fail(s.error());
  child.status_fd = f.status[1];

  const pid_t pid = StartChild(child);
  if (pid < 0) return fail(ErrnoError(errno, "fork"));
  CloseFd(f.status[1]);
  // End-of-file once the program has exec'd and the go-between is gone;
  // reaping the go-between then takes no time.
  const std::optional<ChildFailure> failure = ReadChildFailure(f.status[0]);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure) return fail(StartError(*failure, spec, *exe));
  return Ok();
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec) {
  if (ctx.IsDone()) {
    return Fail(Wrap(ctx.Err().error(), "start {}", spec.argv.empty() ? "" : spec.argv[0]));
  }
  auto proc = Process::Start(spec);
  if (!proc) return Fail(proc.error());
  return (*proc)->Wait(ctx);
}

Result<ProcessResult> RunProcessTold(const Context& ctx, const ProcessSpec& spec, StartedProcesses* told) {
  if (told == nullptr) return RunProcess(ctx, spec);
  if (ctx.IsDone()) {
    return Fail(Wrap(ctx.Err().error(), "start {}", spec.argv.empty() ? "" : spec.argv[0]));
  }
  const Time before = Now();
  auto proc = Process::Start(spec);
  if (!proc) return Fail(proc.error());
  const int64_t pid = (*proc)->Pid();
  told->Started(pid, before, Now());
  ProcessResult res = (*proc)->Wait(ctx);
  told->Ended(pid);
  return res;
}

}  // namespace vorn::base
