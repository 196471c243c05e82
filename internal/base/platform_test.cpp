/*
 * Runs the platform calls against the real system, whichever of their forms the build has chosen.
 * Checks that would disturb the test process, such as closing its descriptors or risking SIGPIPE,
 * run in a forked child that reports through its exit status: 0 for success, other numbers for the
 * step that failed. The sockets use loopback connections, with both ends held by the same process.
 */
#include "internal/base/platform.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::base {
namespace {

bool CloseOnExecSet(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A listening socket on a free port of the loopback address, and the port.
std::pair<int, sockaddr_in> Listener() {
  const int fd = OpenSocket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the system choose a free one; getsockname below reads back
  // which it was.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  return {fd, at};
}

// Runs probe in a forked child; its exit status.
template <typename F>
int InChild(F probe) {
  const pid_t pid = ::fork();
  // _exit keeps the child from running the parent's exit handlers or flushing its copied output
  // buffers.
  if (pid == 0) ::_exit(probe());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus the signal's number, so SIGPIPE, 13, shows as 141.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Platform, EveryDescriptorItMakesIsCloseOnExec) {
  int pipe_fds[2];
  ASSERT_EQ(OpenPipe(pipe_fds), 0);
  auto [listener, at] = Listener();
  const int client = OpenSocket(AF_INET, SOCK_STREAM, 0);
  // The connection completes in the listener's queue, before anyone accepts it, so one thread can
  // play both sides.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const int served = AcceptConnection(listener);
  ASSERT_GE(served, 0);
  std::string name;
  const int terminal = OpenTerminal(name);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  EXPECT_TRUE(name.starts_with("/dev/")) << name;
  // Opened only to show that the name leads to a usable terminal; this plain open does not set
  // close-on-exec, so the descriptor is left out of the check below.
  const int other_side = ::open(name.c_str(), O_RDWR | O_NOCTTY);
  EXPECT_GE(other_side, 0) << name;
  for (int fd : {pipe_fds[0], pipe_fds[1], listener, client, served, terminal}) {
    EXPECT_TRUE(CloseOnExecSet(fd)) << fd;
  }
  for (int fd : {pipe_fds[0], pipe_fds[1], listener, client, served, terminal, other_side}) ::close(fd);
  EXPECT_EQ(AcceptConnection(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Platform, ASendToAClosedPeerFailsWithoutASignal) {
  auto [listener, at] = Listener();
  const int client = OpenSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::close(AcceptConnection(listener));
  // The first send may still be taken; the peer's reset fails a later one.
  const std::string data(4096, 'x');
  const int status = InChild([&] {
    ::signal(SIGPIPE, SIG_DFL);
    // Up to 100 sends, 10 ms apart, give the reset about a second to arrive; 2 means that no send
    // failed.
    for (int i = 0; i < 100; ++i) {
      if (SendNoSignal(client, data.data(), data.size()) < 0) return errno == EPIPE || errno == ECONNRESET ? 0 : 1;
      ::usleep(10'000);
    }
    return 2;
  });
  EXPECT_EQ(status, 0);  // 128 + SIGPIPE when the send raised it
  ::close(client);
  ::close(listener);
}

TEST(Platform, AChildClosesAllButTheDescriptorItKeeps) {
  int fds[2];
  // Plain pipe rather than OpenPipe, so that the descriptors start without close-on-exec and the
  // marking check below means something.
  ASSERT_EQ(::pipe(fds), 0);
  const int status = InChild([&] {
    // Descriptors without close-on-exec, one far above the others.
    if (::dup2(fds[0], 700) < 0 || ::dup2(fds[1], 900) < 0 || ::dup2(fds[0], 50) < 0) return 10;
    CloseDescriptorsFrom(3, 50);
    for (int fd : {fds[0], fds[1], 700, 900}) {
      // The pipe itself may have been given number 50, which is rightly still open.
      if (fd != 50 && ::fcntl(fd, F_GETFD) >= 0) return 20;
    }
    return ::fcntl(50, F_GETFD) >= 0 && ::fcntl(2, F_GETFD) >= 0 ? 0 : 30;
  });
  EXPECT_EQ(status, 0);
  // Nothing to keep (keep below lowest): standard error stays open.
  const int none_kept = InChild([&] {
    if (::dup2(fds[0], 700) < 0) return 10;
    CloseDescriptorsFrom(3, -1);
    return ::fcntl(700, F_GETFD) < 0 && ::fcntl(2, F_GETFD) >= 0 ? 0 : 20;
  });
  EXPECT_EQ(none_kept, 0);
  const int marked = InChild([&] {
    if (::dup2(fds[0], 900) < 0) return 10;
    CloseOnExecFrom(3);
    return CloseOnExecSet(900) && CloseOnExecSet(fds[1]) && !CloseOnExecSet(2) ? 0 : 20;
  });
  EXPECT_EQ(marked, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Platform, AChildStartedSharingMemoryHasRunWhenTheStartReturns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' bookkeeping must not see a second process run on it";
#endif
  // The child's write lands in this process's memory, and is there when the
  // start returns: the calling thread waited for the child's exit.
  struct Seen {
    pid_t pid = 0;
  } seen;
  // Blocks every signal around the start, as StartSharingMemory asks of its caller, and restores
  // the old mask afterwards.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = StartSharingMemory(
      [](void* p) {
        static_cast<Seen*>(p)->pid = ::getpid();
        ::_exit(7);
      },
      &seen);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(seen.pid, pid);
  int status = 0;
  // The child has already exited, but it still has to be reaped to learn its status.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

TEST(Platform, RandomBytesFillTheWholeBuffer) {
  // More than one read of the system's source gives.
  std::vector<unsigned char> a(1000, 0), b(1000, 0);
  ASSERT_TRUE(SystemRandom(a.data(), a.size()));
  ASSERT_TRUE(SystemRandom(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Random data has about 100/256, or 0.4, zero bytes in the last hundred; a tail left unfilled
  // would have all 100.
  const auto zeros_in_tail = std::count(a.begin() + 900, a.end(), 0);
  EXPECT_LT(zeros_in_tail, 20);
  // With size 0 the fill loop never runs, so the null pointer is not used.
  EXPECT_TRUE(SystemRandom(nullptr, 0));
}

TEST(Platform, TheProcessKnowsItsExecutableAndArguments) {
  auto started = StartedExecutable();
  ASSERT_TRUE(started) << started.error().Message();
  auto args = OwnArguments();
  ASSERT_TRUE(args) << args.error().Message();
  ASSERT_FALSE(args->empty());
  // canonical follows the links in the path. Only the file names are compared, since the first
  // argument may be a relative path.
  EXPECT_EQ(std::filesystem::canonical(*started).filename(), std::filesystem::path(args->front()).filename());
}

}  // namespace
}  // namespace vorn::base
