// vorn-bench-git: stands in for an outside program (git, gh, the agent) on
// the runner's PATH during the benchmarks. Named by a link, it runs the real
// program named by $BENCH_REAL_<NAME> (the link's name in capitals: git ->
// BENCH_REAL_GIT) with the same arguments and appends "<start> <end> <cpu>
// <command>" to $BENCH_<NAME>_LOG (the command: the first three arguments
// after the leading options, and their values, of git's -C and -c): both times in nanoseconds of
// CLOCK_MONOTONIC (the driver's steady clock), so the driver can tell how
// much of a job was spent waiting on that program, and the CPU time (user
// plus system, nanoseconds) that the program and the children it waited for
// used.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The program's name in capitals, as the environment names it; "GIT" for
// the timer started under its own name.
std::string NameOf(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  std::string name = slash != nullptr ? slash + 1 : argv0;
  if (name.empty() || name.rfind("vorn-bench", 0) == 0) return "GIT";
  for (char& c : name)
    c = std::isalnum(static_cast<unsigned char>(c)) ? std::toupper(static_cast<unsigned char>(c)) : '_';
  return name;
}

// The first three words of the command, past git's leading options
// ("-C <dir>", "-c <name=value>" and any other "-..."): "remote get-url
// origin", "fetch -q --tags", "api user --jq".
std::string CommandOf(int argc, char** argv) {
  std::string out;
  int words = 0;
  for (int i = 1; i < argc && words < 3; ++i) {
    const std::string a = argv[i];
    if (words == 0 && (a == "-C" || a == "-c")) {
      ++i;
      continue;
    }
    if (words == 0 && a.rfind("-", 0) == 0) continue;
    out += (words++ > 0 ? " " : "") + a.substr(0, 60);
  }
  if (out.empty() && argc > 1) out = std::string(argv[1]).substr(0, 60);  // options only: "--version"
  for (char& c : out) c = c == '\n' || c == '\t' ? ' ' : c;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = NameOf(argv[0]);
  const std::string real_var = "BENCH_REAL_" + name, log_var = "BENCH_" + name + "_LOG";
  const char* real = std::getenv(real_var.c_str());
  if (real == nullptr || *real == 0) {
    std::fprintf(stderr, "vorn-bench-git: %s is not set\n", real_var.c_str());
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
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  const long long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
  const long long end = NowNs();
  if (const char* log = std::getenv(log_var.c_str()); log != nullptr && *log != 0) {
    char line[512];
    const int n =
        std::snprintf(line, sizeof line, "%lld %lld %lld %s\n", start, end, cpu, CommandOf(argc, argv).c_str());
    // One write per line with O_APPEND: lines of runs at once do not mix.
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line, static_cast<size_t>(n > 0 && n < static_cast<int>(sizeof line) ? n : 0));
      ::close(fd);
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
