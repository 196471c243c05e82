// Program lookup, environment lists and exit-status text for the process
// runner.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/base/quote.h"

extern char** environ;

namespace vorn::base {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool HasAnyPrefix(std::string_view entry, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (!p.empty() && entry.starts_with(p)) return true;
  }
  return false;
}

std::string_view KeyOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Lower-case signal names as exit texts show them ("killed", "terminated").
std::string SignalText(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    default: break;
  }
  const char* name = ::strsignal(sig);
  return name != nullptr ? std::string(name) : fmt::format("signal {}", sig);
}

}  // namespace

const Error& ExecutableNotFound() {
  static const Error err = Error::Sentinel("executable file not found in $PATH");
  return err;
}

Result<std::string> FindExecutable(std::string_view name, std::string_view path_env) {
  const std::string quoted = GoQuote(name);
  if (name.empty()) return Fail(Wrap(ExecutableNotFound(), "exec: {}", quoted));
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    struct stat st {};
    int err = ::stat(path.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    return Fail(Error::WithDetail(fmt::format("exec: {}: {}", quoted, ::strerror(err)), SysErrno{err}));
  }
  size_t pos = 0;
  for (;;) {
    size_t colon = path_env.find(':', pos);
    std::string_view dir = path_env.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    std::string candidate = dir.empty() ? "./" + std::string(name) : fmt::format("{}/{}", dir, name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return Fail(Wrap(ExecutableNotFound(), "exec: {}", quoted));
}

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> FilterEnv(std::vector<std::string> env, const std::vector<std::string>& prefixes) {
  std::erase_if(env, [&](const std::string& entry) { return HasAnyPrefix(entry, prefixes); });
  return env;
}

std::vector<std::string> EnvironWithout(const std::vector<std::string>& prefixes) {
  return FilterEnv(CurrentEnviron(), prefixes);
}

std::vector<std::string> MergeEnv(std::vector<std::string> inherited, const std::vector<std::string>& extra) {
  std::vector<std::string> all = std::move(inherited);
  all.insert(all.end(), extra.begin(), extra.end());
  // From the end: the first entry seen of a name is the one given last.
  std::vector<bool> keep(all.size());
  std::unordered_set<std::string_view> seen;
  for (size_t i = all.size(); i-- > 0;) {
    keep[i] = all[i].find('=') != std::string::npos && seen.insert(KeyOf(all[i])).second;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (keep[i]) out.push_back(std::move(all[i]));
  }
  return out;
}

void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  std::string entry = fmt::format("{}={}", key, value);
  bool replaced = false;
  std::erase_if(env, [&](std::string& e) {
    if (KeyOf(e) != key) return false;
    if (replaced) return true;
    e = entry;
    replaced = true;
    return false;
  });
  if (!replaced) env.push_back(std::move(entry));
}

std::optional<std::string> LookupEnv(const std::vector<std::string>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    size_t eq = it->find('=');
    if (eq != std::string::npos && std::string_view(*it).substr(0, eq) == key) return it->substr(eq + 1);
  }
  return std::nullopt;
}

std::string ProcessResult::StatusText() const {
  if (term_signal != 0) return "signal: " + SignalText(term_signal);
  return fmt::format("exit status {}", exit_code);
}

}  // namespace vorn::base
