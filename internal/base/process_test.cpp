#include "internal/base/process.h"
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::TempDir;

ProcessSpec Shell(std::string script) { return ProcessSpec{.argv = {"/bin/sh", "-c", std::move(script)}}; }

ProcessResult MustRun(const ProcessSpec& spec, const Context& ctx = Background()) {
  auto r = RunProcess(ctx, spec);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : ProcessResult{};
}

// True when pid has ended (exited, even if nobody reaped it) within limit.
// True when pid has ended (gone, or a zombie: orphans are not always reaped
// promptly by the machine's init) within the limit.
bool EndsWithin(pid_t pid, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    std::ifstream in(stat_path);
    std::string line;
    if (!std::getline(in, line)) return true;
    // The state follows the command name, which is in parentheses.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X')) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// Collects lines from the reader thread and lets a test wait for the first.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  Event first;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
      first.Close();
    };
  }
  std::string First() {
    EXPECT_TRUE(first.WaitFor(seconds(60)));
    std::lock_guard lock(mu);
    return lines.empty() ? "" : lines[0];
  }
};

TEST(RunProcessTest, ReportsExitStatusAndSignals) {
  struct Case {
    std::string script;
    int exit_code;
    int term_signal;
    std::string text;
    bool success;
  };
  for (const Case& c : std::vector<Case>{
           {"exit 0", 0, 0, "exit status 0", true},
           {"exit 3", 3, 0, "exit status 3", false},
           {"kill -TERM $$", -1, SIGTERM, "signal: terminated", false},
           {"kill -KILL $$", -1, SIGKILL, "signal: killed", false},
       }) {
    ProcessResult r = MustRun(Shell(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.term_signal, c.term_signal) << c.script;
    EXPECT_EQ(r.StatusText(), c.text) << c.script;
    EXPECT_EQ(r.Success(), c.success) << c.script;
    EXPECT_FALSE(r.timed_out || r.canceled) << c.script;
  }
}

TEST(RunProcessTest, CapturesBothStreams) {
  ProcessResult r = MustRun(Shell("printf out; printf err >&2"));
  EXPECT_EQ(r.stdout_data, "out");
  EXPECT_EQ(r.stderr_data, "err");
  EXPECT_FALSE(r.truncated);
}

TEST(RunProcessTest, ChildGetsExactlyTheGivenEnvironment) {
  // No PATH in the child's environment: "env" is still found on ours.
  ProcessSpec spec{.argv = {"env"}, .env = std::vector<std::string>{"A=1", "B=two words", "EMPTY="}};
  EXPECT_EQ(MustRun(spec).stdout_data, "A=1\nB=two words\nEMPTY=\n");

  testutil::ScopedEnv marker("VORN_PROCESS_TEST_MARKER", "inherited");
  EXPECT_EQ(MustRun(Shell("printf %s \"$VORN_PROCESS_TEST_MARKER\"")).stdout_data, "inherited");
}

TEST(RunProcessTest, LooksUpProgramsOnTheGivenPath) {
  TempDir tmp;
  tmp.Write("bin/hello-tool", "#!/bin/sh\necho from-tool\n", 0755);
  ProcessSpec spec{.argv = {"hello-tool"},
                   .env = std::vector<std::string>{"PATH=/nonexistent:" + (tmp.path() / "bin").string()}};
  EXPECT_EQ(MustRun(spec).stdout_data, "from-tool\n");
}

TEST(RunProcessTest, RunsInTheWorkingFolder) {
  TempDir tmp;
  ProcessSpec spec = Shell("pwd -P");
  spec.dir = tmp.str();
  EXPECT_EQ(MustRun(spec).stdout_data, std::filesystem::canonical(tmp.path()).string() + "\n");

  // A relative program path is taken from the working folder, like the child would.
  tmp.Write("sub/tool.sh", "#!/bin/sh\necho sub-tool\n", 0755);
  spec = ProcessSpec{.argv = {"./tool.sh"}, .dir = (tmp.path() / "sub").string()};
  EXPECT_EQ(MustRun(spec).stdout_data, "sub-tool\n");
  // Also when the working folder itself is relative (to ours).
  spec.dir = std::filesystem::relative(tmp.path() / "sub", std::filesystem::current_path()).string();
  ASSERT_FALSE(spec.dir.starts_with('/'));
  EXPECT_EQ(MustRun(spec).stdout_data, "sub-tool\n");
}

TEST(RunProcessTest, FailsToStartWithAClearError) {
  TempDir tmp;
  auto not_exec = tmp.Write("script.sh", "#!/bin/sh\n", 0644);
  struct Case {
    ProcessSpec spec;
    std::string message;
  };
  std::vector<Case> cases{
      {{.argv = {"vorn-no-such-program"}},
       "start vorn-no-such-program: exec: \"vorn-no-such-program\": executable file not found in $PATH"},
      {{.argv = {not_exec.string()}}, fmt::format("start {0}: exec: \"{0}\": Permission denied", not_exec.string())},
      {{.argv = {"/bin/true"}, .dir = (tmp.path() / "missing").string()},
       "start /bin/true: chdir " + (tmp.path() / "missing").string() + ": No such file or directory"},
      {{.argv = {}}, "start: no command"},
      {{.argv = {"/bin/true"}, .pty_raw = true}, "start /bin/true: pty_raw needs pty"},
      {{.argv = {"/bin/true"}, .own_process_group = false, .kill_group_on_exit = true},
       "start /bin/true: kill_group_on_exit needs a process group of its own"},
  };
  for (const Case& c : cases) {
    auto r = RunProcess(Background(), c.spec);
    ASSERT_FALSE(r) << c.message;
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.message));
  }
  EXPECT_TRUE(Is(RunProcess(Background(), cases[0].spec).error(), ExecutableNotFound()));

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto r = RunProcess(ctx, Shell("exit 0"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled()));
}

// A detached program is not our child, leads no group or session of ours,
// holds nothing of ours open, and outlives whatever started it.
TEST(StartDetachedTest, TheProgramRunsApartAndFailuresToStartAreReported) {
  TempDir tmp;
  const std::string pid_file = (tmp.path() / "pid").string();
  const std::string stop_file = (tmp.path() / "stop").string();
  ASSERT_TRUE(StartDetached({.argv = {"sh", "-c",
                                      "echo $$ > pid.tmp && mv pid.tmp pid; while [ ! -e stop ]; do "
                                      "sleep 0.05; done"},
                             .dir = tmp.str()}));
  ASSERT_TRUE(testutil::Eventually([&] { return std::filesystem::exists(pid_file); }));
  const pid_t pid = std::stoi(testutil::ReadFile(pid_file));
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  EXPECT_NE(::getsid(pid), ::getsid(0));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  ASSERT_TRUE(std::getline(stat, line));
  // pid (comm) state ppid ...
  const pid_t ppid = std::stoi(line.substr(line.rfind(')') + 4));
  EXPECT_NE(ppid, ::getpid());
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec),
              "/dev/null");
  }
  std::ofstream(stop_file).put('\n');
  EXPECT_TRUE(EndsWithin(pid, seconds(60)));

  const std::string missing = (tmp.path() / "missing").string();
  for (const auto& [spec, message] : std::vector<std::pair<ProcessSpec, std::string>>{
           {{.argv = {"vorn-no-such-program"}},
            "start vorn-no-such-program: exec: \"vorn-no-such-program\": executable file not found in $PATH"},
           {{.argv = {"/bin/true"}, .dir = missing},
            "start /bin/true: chdir " + missing + ": No such file or directory"},
           {{.argv = {}}, "start: no command"}}) {
    const Status st = StartDetached(spec);
    ASSERT_FALSE(st) << message;
    EXPECT_EQ(st.error().Message(), message);
  }
}

TEST(RunProcessTest, FeedsStandardInput) {
  ProcessSpec spec{.argv = {"cat"}, .stdin_data = "hello\nworld"};
  EXPECT_EQ(MustRun(spec).stdout_data, "hello\nworld");

  // More than a pipe holds, read back while it is still being written.
  std::string big(3 << 20, 'x');
  spec.stdin_data = big;
  EXPECT_EQ(MustRun(spec).stdout_data.size(), big.size());

  // Without data the child reads end-of-file at once.
  EXPECT_EQ(MustRun(ProcessSpec{.argv = {"cat"}}).stdout_data, "");

  // A child that never reads its input does not block the run.
  ProcessResult r = MustRun(ProcessSpec{.argv = {"/bin/sh", "-c", "exit 4"}, .stdin_data = big});
  EXPECT_EQ(r.exit_code, 4);
}

TEST(ProcessTest, InteractiveInputUntilClosed) {
  auto p = Process::Start(ProcessSpec{.argv = {"cat"}, .interactive_stdin = true});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->Write("one "));
  ASSERT_TRUE((*p)->Write("two"));
  (*p)->CloseStdin();
  EXPECT_FALSE((*p)->Write("late"));
  ProcessResult r = (*p)->Wait(Background());
  EXPECT_EQ(r.stdout_data, "one two");
  EXPECT_TRUE(r.Success());

  auto no_input = Process::Start(ProcessSpec{.argv = {"true"}});
  ASSERT_TRUE(no_input);
  EXPECT_FALSE((*no_input)->Write("x"));
}

TEST(ProcessTest, InheritedInputIsThisProcesssOwn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[0], STDIN_FILENO), 0);
  ::close(fds[0]);
  ASSERT_EQ(::write(fds[1], "typed\n", 6), 6);
  ::close(fds[1]);
  auto r = RunProcess(Background(), {.argv = {"/bin/sh", "-c", "read -r line; echo \"got $line\""},
                                     .own_process_group = false,
                                     .inherit_stdin = true});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stdout_data, "got typed\n");
}

TEST(RunProcessTest, SplitsLinesOfEachStream) {
  Lines out, err;
  ProcessSpec spec = Shell("printf 'a\\nb\\r\\n\\nlast'; printf 'e1\\ne2\\n' >&2");
  spec.on_stdout_line = out.Sink();
  spec.on_stderr_line = err.Sink();
  spec.output_cap = 3;
  ProcessResult r = MustRun(spec);
  EXPECT_THAT(out.lines, ElementsAre("a", "b", "", "last"));
  EXPECT_THAT(err.lines, ElementsAre("e1", "e2"));
  // The cap limits what is kept, not what the callbacks see.
  EXPECT_EQ(r.stdout_data, "a\nb");
  EXPECT_EQ(r.stderr_data, "e1\n");
  EXPECT_TRUE(r.truncated);
}

TEST(RunProcessTest, SlowLineHandlerLosesNothing) {
  // The child writes more than a pipe holds and exits long before the
  // handler is through; the pipe wait running out must not end the reading.
  std::vector<std::string> lines;
  ProcessSpec spec{.argv = {"seq", "1", "20000"}, .pipe_wait = milliseconds(50)};
  spec.on_stdout_line = [&](std::string_view l) {
    lines.emplace_back(l);
    if (lines.size() % 20 == 0) std::this_thread::sleep_for(milliseconds(1));
  };
  ProcessResult r = MustRun(spec);
  EXPECT_FALSE(r.output_cut);
  ASSERT_EQ(lines.size(), 20000u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], std::to_string(i + 1)) << "line " << i + 1;
  }

  // A result printed shortly before the exit, while the handler is busy.
  lines.clear();
  spec = Shell("echo first; sleep 0.2; echo result");
  spec.pipe_wait = milliseconds(100);
  spec.on_stdout_line = [&](std::string_view l) {
    lines.emplace_back(l);
    if (l == "first") std::this_thread::sleep_for(seconds(1));
  };
  MustRun(spec);
  EXPECT_THAT(lines, ElementsAre("first", "result"));
}

TEST(RunProcessTest, LongLinesAreDroppedAsTheyStream) {
  Lines out, err;
  int out_dropped = 0, err_dropped = 0;
  // A line many reads long, one exactly at the limit, one over it cut by
  // end-of-file; on standard error one over the limit between two short ones.
  ProcessSpec spec = Shell(
      "printf 'short\\n'; head -c 300000 /dev/zero | tr '\\0' x; printf '\\nnext\\r\\n';"
      "head -c 1000 /dev/zero | tr '\\0' z; echo; head -c 1001 /dev/zero | tr '\\0' y;"
      "{ echo e1; head -c 5000 /dev/zero | tr '\\0' w; printf '\\ne2\\n'; } >&2");
  spec.keep_output = false;
  spec.max_line = 1000;
  spec.on_stdout_line = out.Sink();
  spec.on_stderr_line = err.Sink();
  spec.on_stdout_dropped = [&] { ++out_dropped; };
  spec.on_stderr_dropped = [&] { ++err_dropped; };
  ProcessResult r = MustRun(spec);
  EXPECT_THAT(out.lines, ElementsAre("short", "next", std::string(1000, 'z')));
  EXPECT_EQ(out_dropped, 2);
  EXPECT_THAT(err.lines, ElementsAre("e1", "e2"));
  EXPECT_EQ(err_dropped, 1);
  // Streamed only: nothing kept.
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_EQ(r.stderr_data, "");
  EXPECT_TRUE(r.Success());
}

TEST(RunProcessTest, KillGroupOnExitEndsLeftoversAtOnce) {
  // The leftover holds standard output open; killing it lets the output end
  // now rather than when the pipe wait runs out.
  Lines out;
  ProcessSpec spec = Shell("sleep 100 & echo $!");
  spec.kill_group_on_exit = true;
  spec.pipe_wait = seconds(30);
  spec.on_stdout_line = out.Sink();
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = MustRun(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_TRUE(r.Success()) << r.StatusText();
  EXPECT_FALSE(r.output_cut);
  EXPECT_TRUE(EndsWithin(std::stoi(out.First()), seconds(60)));
}

TEST(RunProcessTest, TimeOutKillsTheWholeGroup) {
  Lines out;
  ProcessSpec spec = Shell("sleep 100 & echo $!; wait");
  spec.timeout = milliseconds(500);
  spec.kill_grace = seconds(5);
  spec.on_stdout_line = out.Sink();
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = MustRun(spec);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.canceled);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
  pid_t grandchild = std::stoi(out.First());
  EXPECT_TRUE(EndsWithin(grandchild, seconds(60)));
}

TEST(RunProcessTest, CancellationKillsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Background());
  Lines out;
  ProcessSpec spec = Shell("sleep 100 & echo $!; wait");
  spec.kill_grace = Duration::zero();
  spec.on_stdout_line = [&, sink = out.Sink()](std::string_view l) {
    sink(l);
    cancel();
  };
  ProcessResult r = MustRun(spec, ctx);
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.Success());
  EXPECT_TRUE(EndsWithin(std::stoi(out.First()), seconds(60)));
}

TEST(RunProcessTest, ChildIgnoringTermIsKilledAfterGrace) {
  auto [ctx, cancel] = WithCancel(Background());
  ProcessSpec spec = Shell("trap '' TERM; echo ready; exec sleep 100");
  spec.kill_grace = milliseconds(200);
  spec.on_stdout_line = [&](std::string_view) { cancel(); };
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = MustRun(spec, ctx);
  EXPECT_TRUE(r.canceled);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
}

TEST(RunProcessTest, GrandchildHoldingOutputDoesNotHangTheWait) {
  Lines out;
  ProcessSpec spec = Shell("sleep 30 & echo $!; printf unfinished");
  spec.own_process_group = false;
  spec.pipe_wait = milliseconds(200);
  spec.on_stdout_line = out.Sink();
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = MustRun(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(r.Success());
  ASSERT_FALSE(r.stdout_data.empty());
  pid_t grandchild = std::stoi(r.stdout_data);
  ::kill(grandchild, SIGKILL);
  // The grandchild could still have added to the tail: it is kept in the
  // output but not handed on as a line.
  EXPECT_TRUE(r.output_cut);
  EXPECT_THAT(r.stdout_data, ::testing::EndsWith("\nunfinished"));
  EXPECT_THAT(out.lines, ElementsAre(std::to_string(grandchild)));
}

TEST(ProcessTest, SignalsAndDestructionEndTheChild) {
  auto p = Process::Start(ProcessSpec{.argv = {"sleep", "100"}});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Pgid(), (*p)->Pid());
  ASSERT_TRUE((*p)->Signal(SIGINT));
  ProcessResult r = (*p)->Wait(Background());
  EXPECT_EQ(r.term_signal, SIGINT);
  EXPECT_FALSE((*p)->Kill()) << "a reaped child must not be signalled";
  EXPECT_EQ((*p)->Wait(Background()).term_signal, SIGINT);

  auto q = Process::Start(ProcessSpec{.argv = {"sleep", "100"}, .own_process_group = false});
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->Pgid(), 0);
  pid_t pid = (*q)->Pid();
  q->reset();
  EXPECT_TRUE(EndsWithin(pid, seconds(60)));
}

// The child writes to and reads from this process's own descriptors: here
// two files put in place of them for the test.
TEST(RunProcessTest, InheritedStdioIsOurOwn) {
  TempDir dir;
  const std::string in = dir.Write("in", "typed\n").string();
  const std::string out = (dir.path() / "out").string();
  std::fflush(stdout);
  const int saved_in = ::dup(0), saved_out = ::dup(1);
  const int in_fd = ::open(in.c_str(), O_RDONLY), out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(in_fd, 0);
  ASSERT_GE(out_fd, 0);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  auto r = RunProcess(
      Background(),
      {.argv = {"sh", "-c", "read line; echo \"got $line\""}, .own_process_group = false, .inherit_stdio = true});
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  for (int fd : {saved_in, saved_out, in_fd, out_fd}) ::close(fd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Success());
  EXPECT_EQ(r->stdout_data, "");
  EXPECT_EQ(testutil::ReadFile(out), "got typed\n");

  auto refused = RunProcess(Background(), {.argv = {"true"}, .stdin_data = "x", .inherit_stdio = true});
  EXPECT_FALSE(refused);
}

TEST(RunProcessTest, InheritedOutputIsOurOwnWhileInputIsNot) {
  TempDir dir;
  const std::string out = (dir.path() / "out").string();
  std::fflush(stdout);
  const int saved_out = ::dup(1);
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(out_fd, 0);
  ::dup2(out_fd, 1);
  auto r = RunProcess(Background(),
                      {.argv = {"sh", "-c", "read line || echo 'no input'; echo printed"}, .inherit_output = true});
  ::dup2(saved_out, 1);
  for (int fd : {saved_out, out_fd}) ::close(fd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Success());
  EXPECT_EQ(r->stdout_data, "");
  EXPECT_EQ(testutil::ReadFile(out), "no input\nprinted\n");

  EXPECT_FALSE(RunProcess(Background(), {.argv = {"true"}, .pty = true, .inherit_output = true}));
}

TEST(ProcessTest, PseudoTerminal) {
  ProcessSpec spec = Shell("[ -t 0 ] && [ -t 1 ] && echo tty; read line; echo got:$line");
  spec.pty = true;
  auto p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->Write("abc\n"));
  ProcessResult r = (*p)->Wait(Background());
  EXPECT_TRUE(r.Success()) << r.StatusText();
  EXPECT_THAT(r.stdout_data, HasSubstr("tty\r\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("got:abc\r\n"));
  // The terminal echoes what was typed (whenever it arrived).
  auto count = [](std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t i = text.find(what); i != std::string_view::npos; i = text.find(what, i + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(r.stdout_data, "abc\r\n"), 2u) << r.stdout_data;

  // Raw: no echo, and output passes untouched.
  spec.pty_raw = true;
  p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->Write("secret\n"));
  r = (*p)->Wait(Background());
  EXPECT_TRUE(r.Success()) << r.StatusText();
  EXPECT_EQ(r.stdout_data, "tty\ngot:secret\n");
}

TEST(ProcessTest, PseudoTerminalTakesASizeAndPassesAnUnendedPromptOnAtOnce) {
  // The prompt ends no line, and the program waits for an answer: only a
  // caller that sees the prompt before the program ends can give one.
  ProcessSpec spec = Shell("stty size; printf 'Code: '; read code; echo got:$code");
  spec.pty = true;
  spec.pty_rows = 50;
  spec.pty_cols = 1000;
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  spec.on_stdout_data = [&](std::string_view data) {
    std::lock_guard lock(mu);
    seen.append(data);
    cv.notify_all();
  };
  auto p = Process::Start(spec);
  ASSERT_TRUE(p) << p.error().Message();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(60), [&] { return seen.find("Code: ") != std::string::npos; })) << seen;
  }
  ASSERT_TRUE((*p)->Write("1234\r"));
  ProcessResult r = (*p)->Wait(Background());
  EXPECT_TRUE(r.Success()) << r.StatusText();
  EXPECT_THAT(r.stdout_data, HasSubstr("50 1000\r\n"));
  EXPECT_THAT(r.stdout_data, HasSubstr("got:1234"));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, r.stdout_data);

  // Without a size the terminal is 24 by 80.
  r = RunProcess(Background(), {.argv = {"stty", "size"}, .pty = true}).value();
  EXPECT_EQ(r.stdout_data, "24 80\r\n");
}

TEST(FindExecutableTest, SearchesPathInOrder) {
  TempDir tmp;
  tmp.Write("a/tool", "plain file", 0644);
  tmp.Write("b/tool", "#!/bin/sh\n", 0755);
  tmp.Write("c/tool", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(tmp.path() / "d" / "tool");
  std::string path = fmt::format("{0}/d:{0}/a:{0}/b:{0}/c", tmp.str());
  EXPECT_EQ(FindExecutable("tool", path).value(), tmp.str() + "/b/tool");
  EXPECT_EQ(FindExecutable(tmp.str() + "/c/tool", "").value(), tmp.str() + "/c/tool");
  EXPECT_FALSE(FindExecutable(tmp.str() + "/a/tool", path));
  auto missing = FindExecutable("tool", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ExecutableNotFound()));
}

TEST(EnvTest, EditingEnvironmentLists) {
  std::vector<std::string> env{"HOME=/h", "VORN_A=1", "PATH=/bin", "VORN_B=2", "HOMEDIR=/x", "PATH=/usr/bin"};
  EXPECT_EQ(LookupEnv(env, "PATH"), "/usr/bin");
  EXPECT_EQ(LookupEnv(env, "HOM"), std::nullopt);
  EXPECT_THAT(FilterEnv(env, {"VORN_", "HOME="}), ElementsAre("PATH=/bin", "HOMEDIR=/x", "PATH=/usr/bin"));

  SetEnv(env, "PATH", "/opt");
  SetEnv(env, "NEW", "v=w");
  EXPECT_THAT(env, ElementsAre("HOME=/h", "VORN_A=1", "PATH=/opt", "VORN_B=2", "HOMEDIR=/x", "NEW=v=w"));

  // Inherited entries named by the extra ones go; the last of a name wins.
  EXPECT_THAT(MergeEnv({"HOME=/h", "X=1", "PATH=/bin", "GH_TOKEN=old", "NOEQ", "X=2"},
                       {"GH_TOKEN=new", "PATH=/a", "JUNK", "PATH=/b", "EMPTY="}),
              ElementsAre("HOME=/h", "X=2", "GH_TOKEN=new", "PATH=/b", "EMPTY="));

  testutil::ScopedEnv a("VORN_PROCESS_TEST_X", "1");
  EXPECT_EQ(LookupEnv(CurrentEnviron(), "VORN_PROCESS_TEST_X"), "1");
  EXPECT_EQ(LookupEnv(EnvironWithout({"VORN_PROCESS_TEST"}), "VORN_PROCESS_TEST_X"), std::nullopt);
}

}  // namespace
}  // namespace vorn::base
