/*
 * Derives the runner's paths from environment variables and moves a home folder left at the old
 * place. The fixed names go through UnderHome, which joins them to Home, and Join hands the text
 * to Clean, so a path is tidied without asking the disk whether it exists. MoveLegacyHome builds
 * on the same functions, so it sees the very paths that the rest of the program gets.
 */
#include "internal/runner/paths/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace vorn::paths {
namespace {

// Unset and empty both come back as an empty string, so callers need a single check.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string ConfigDir() {
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string user_home = Getenv("HOME");
  // With neither variable set the result is relative, so all paths built on it depend on the
  // working directory.
  if (user_home.empty()) return ".config";
  return Join(user_home, ".config");
}

std::string UnderHome(const char* name) { return Join(Home(), name); }

// Result of looking at a path without following a final symbolic link.
struct Look {
  bool exists = false;
  bool is_dir = false;
  base::Status status;
};

// A missing path is an ordinary answer with an ok status; any other lstat error is a failure. A
// link to a folder exists but is not a folder here.
Look LookAt(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return {true, S_ISDIR(st.st_mode), base::Ok()};
  if (errno == ENOENT) return {};
  return {false, false, base::Fail(base::ErrnoError(errno, "lstat", path))};
}

}  // namespace

// Copies the path element by element into out, backing up on "..". For "a/../../b", the first ".."
// removes "a", the second has nothing left to remove and is kept, and the result is "../b". In a
// rooted path such as "/../a" the surplus ".." is dropped, giving "/a".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out.size() below which ".." cannot back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  // The end counts as a separator, so a final "." or ".." is recognised, while names such as "..."
  // or ".x" stay ordinary elements.
  auto is_sep_or_end = [&](size_t i) { return i == n || path[i] == '/'; };
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && is_sep_or_end(r + 1)) {
      ++r;
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && is_sep_or_end(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // Takes the separator along with the element, so "/a/b" becomes "/a"; the leading slash
        // lies below the limit and stays.
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raises the limit past the kept "..", so that a later ".." adds another instead of
        // cancelling it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  return out.empty() ? "." : out;
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return "";
  // Joined with a slash, an empty a would turn the relative "b" into the rooted "/b".
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(a + "/" + b);
}

std::string Home() {
  std::string home = Getenv("QUORVANE_HOME");
  if (!home.empty()) return home;
  return Join(ConfigDir(), "vorn");
}

std::string LegacyHome() { return Join(ConfigDir(), "quorvane"); }

std::string ConfigFile() { return UnderHome("runner.json"); }
std::string CredentialsFile() { return UnderHome("credentials.json"); }
std::string SessionsDir() { return UnderHome("sessions"); }
std::string WorktreesDir() { return UnderHome("worktrees"); }
std::string OutboxDir() { return UnderHome("outbox"); }
std::string InboxDir() { return UnderHome("inbox"); }
std::string CommandGuardDir() { return UnderHome("command-guard"); }
std::string PlainStartsDir() { return UnderHome("command-guard/plain-starts"); }
std::string JobsDir() { return UnderHome("jobs"); }
std::string LocksDir() { return UnderHome("locks"); }
std::string AgentProcessesDir() { return UnderHome("agent-processes"); }
std::string GitProcessesDir() { return UnderHome("git-processes"); }
std::string CheckProcessesDir() { return UnderHome("check-processes"); }
std::string SSHKeysFile() { return UnderHome("ssh-keys.json"); }
std::string ChatEncryptionFile() { return UnderHome("chat-encryption.json"); }

base::Result<std::string> UserHome() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid());
      entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0') {
    // Copied out at once, because a later user lookup may overwrite the entry.
    return std::string(entry->pw_dir);
  }
  return base::Failf("could not find the user's home folder: HOME is not set");
}

LegacyMove MoveLegacyHome() {
  LegacyMove m;
  if (!Getenv("QUORVANE_HOME").empty()) return m;
  m.from = LegacyHome();
  m.to = Home();

  Look to = LookAt(m.to);
  if (!to.status) {
    m.status = to.status;
    return m;
  }
  // Anything at the new path stops the move, even a dangling link, since the look does not follow
  // links.
  if (to.exists) return m;

  Look from = LookAt(m.from);
  if (!from.status) {
    m.status = from.status;
    return m;
  }
  // A plain file, or the link a finished move leaves behind, is not ours to move.
  if (!from.exists || !from.is_dir) return m;

  if (rename(m.from.c_str(), m.to.c_str()) != 0) {
    // Saved first, because the look below may overwrite errno.
    const int err = errno;
    // Another process may have moved it first; then there is nothing to do.
    if (LookAt(m.to).exists) return m;
    m.status = base::Fail(base::ErrnoError(err, "rename", m.from + " " + m.to));
    return m;
  }
  // Set before the link is made, so a failure there still reports the folder as moved.
  m.moved = true;

  int rc;
  do {
    rc = symlink(m.to.c_str(), m.from.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) m.status = base::Fail(base::ErrnoError(errno, "symlink", m.to + " " + m.from));
  return m;
}

}  // namespace vorn::paths
