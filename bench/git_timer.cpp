// vorn-bench-git: stands in for git on the runner's PATH during the
// benchmarks. It runs the real git ($BENCH_REAL_GIT) with the same arguments
// and appends "<start> <end> <first argument>" to $BENCH_GIT_LOG, both times
// in nanoseconds of CLOCK_MONOTONIC (the driver's steady clock), so the
// driver can tell how much of a job's start was spent waiting on git.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const char* real = std::getenv("BENCH_REAL_GIT");
  if (real == nullptr || *real == 0) {
    std::fprintf(stderr, "vorn-bench-git: BENCH_REAL_GIT is not set\n");
    return 127;
  }
  const long long start = NowNs();
  argv[0] = const_cast<char*>(real);
  pid_t pid = 0;
  if (posix_spawn(&pid, real, nullptr, nullptr, argv, environ) != 0) {
    std::perror("vorn-bench-git: spawn");
    return 127;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const long long end = NowNs();
  if (const char* log = std::getenv("BENCH_GIT_LOG"); log != nullptr && *log != 0) {
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%lld %lld %s\n", start, end, argc > 1 ? argv[1] : "");
    // One write per line with O_APPEND: lines of git runs at once do not mix.
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line, static_cast<size_t>(n > 0 && n < static_cast<int>(sizeof line) ? n : 0));
      ::close(fd);
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
