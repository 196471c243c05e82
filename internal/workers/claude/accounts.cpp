/*
 * Finds, prepares and probes the Claude configuration folders below one home folder. The disk is
 * the only register: a named account exists once its folder holds a .claude.json, so
 * PrepareAccount, which makes the folder and its links, does not by itself add a name to
 * AccountNames. To list accounts, the adapter runs `auth status` once per folder, choosing the
 * folder through the environment from AccountEnv, and parses what was printed.
 */
#include "internal/workers/claude/accounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/protocol/validate.h"
#include "internal/workers/claude/adapter.h"
#include "internal/workers/cliworker/probes.h"

namespace vorn::claude {
namespace {

constexpr std::string_view kAccountPrefix = ".claude-";

// The fields are named after the JSON keys they are read from. The defaults describe a signed-out
// account.
struct AccountStatus {
  bool loggedIn = false;
  std::string email;
};
VORN_RECORD(AccountStatus, ALWAYS(loggedIn), ALWAYS(email));

// Adds a slash only where one is needed: "/h/" and ".claude" give "/h/.claude", and an empty dir
// leaves name as it is.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// Whether something exists at path, following links or not.
bool Present(const std::string& path, bool follow) {
  // With follow, a link whose target is gone counts as absent; without it, the link itself counts
  // as present. Any failure of the call reads as absent.
  struct stat st {};
  return (follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0;
}

}  // namespace

const std::vector<std::string> kSharedAccountFiles = {"CLAUDE.md", "settings.json", "skills", "agents", "commands"};

base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Failf("$HOME is not defined");
  return std::string(home);
}

std::string ConfigDir(std::string_view home) {
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return Join(home, ".claude");
}

std::string AccountDir(std::string_view home, std::string_view account) {
  if (account.empty()) return ConfigDir(home);
  return Join(home, std::string(kAccountPrefix) + std::string(account));
}

std::vector<std::string> AccountNames(std::string_view home) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::string(home), ec);
  // Opening and advancing both report through ec, so a missing home or a failed read ends the loop
  // with the names found so far instead of throwing.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // The dash in the prefix keeps out the default folder .claude and the file .claude.json.
    if (!file.starts_with(kAccountPrefix)) continue;
    const std::string name = file.substr(kAccountPrefix.size());
    // Kept apart from ec, so an entry that cannot be examined is skipped without ending the loop.
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec) || !protocol::ValidAgentAccountName(name)) continue;
    if (!Present(Join(it->path().string(), ".claude.json"), true)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> AccountEnv(std::string_view account) {
  if (account.empty()) return {};
  auto home = HomeDir();
  if (!home) return {};
  return {"CLAUDE_CONFIG_DIR=" + AccountDir(*home, account)};
}

protocol::AgentAccount ParseAccountStatus(std::string_view text) {
  auto status = base::FromJSON<AccountStatus>(text);
  // An e-mail sent along with "loggedIn": false is dropped, so a signed-out account never shows an
  // old address.
  if (!status || !status->loggedIn) return {};
  return {.email = status->email, .logged_in = true};
}

PreparedAccount PrepareAccount(std::string_view home, std::string_view account) {
  PreparedAccount out;
  const std::string dir = AccountDir(home, account);
  const std::string shared = ConfigDir(home);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    out.status = base::Fail(st.error());
    return out;
  }
  for (const std::string& entry : kSharedAccountFiles) {
    const std::string old_path = Join(shared, entry);
    const std::string new_path = Join(dir, entry);
    // The source is followed, so a dangling shared link is not passed on. The target is not,
    // because symlink fails on any existing entry, even a dangling link. Links from an earlier
    // call count as present, so a call after a failure makes just those still lacking.
    if (!Present(old_path, true) || Present(new_path, false)) continue;
    int rc;
    do {
      rc = symlink(old_path.c_str(), new_path.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      out.status = base::Fail(base::ErrnoError(errno, "symlink", old_path + " " + new_path));
      return out;
    }
    out.linked.push_back(entry);
  }
  return out;
}

base::Status Adapter::CheckAccount(const std::string& account) {
  VORN_ASSIGN_OR_RETURN(const std::string home, HomeDir());
  const auto names = AccountNames(home);
  if (std::find(names.begin(), names.end(), account) != names.end()) return base::Ok();
  return base::Failf("this machine has no Claude account called {}; sign it in on the machine's page in the console",
                     account);
}

std::vector<protocol::AgentAccount> Adapter::Accounts(const base::Context& ctx) {
  auto home = HomeDir();
  if (!home) return {};
  std::vector<std::string> names = AccountNames(*home);
  // Returns before the default is added, so a machine without named accounts starts no probe.
  if (names.empty()) return {};
  // The empty name stands for the default account; AccountEnv gives nothing for it, so its probe
  // gets no folder override.
  names.insert(names.begin(), "");
  std::vector<protocol::AgentAccount> accounts;
  for (const std::string& name : names) {
    cliworker::ProbeResult probe = cliworker::RunProbeEnv(ctx, AccountEnv(name), Binary(), {"auth", "status"});
    // Only the output is looked at. If it is not valid JSON the account is listed as signed out
    // rather than left out.
    protocol::AgentAccount account = ParseAccountStatus(probe.output);
    account.name = name;
    accounts.push_back(std::move(account));
  }
  return accounts;
}

}  // namespace vorn::claude
