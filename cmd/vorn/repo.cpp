// vorn repo add, gate, ci and account.
#include "cmd/vorn/repo.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/ghauth/bind.h"
#include "internal/ghauth/status.h"
#include "internal/ghauth/version.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/ghaccounts/ghaccounts.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/machinesetup/advice.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/readiness/checks.h"

namespace vorn::cmd {

namespace {

constexpr std::string_view kWhat =
    "say what to do: vorn repo add|gate|ci <name> <path or command>, or vorn repo account <name> [github-login]";

// "[a b c]": a list as the owner reads it back.
std::string Bracketed(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// Loads runner.json, requires the project on the allowlist, applies edit to
// a copy and saves it whole; returns the saved settings. Any failure leaves
// the file as it was.
base::Result<localconfig::Config> EditProject(
    const std::string& project, const std::function<localconfig::Config(const localconfig::Config&)>& edit) {
  const std::string path = paths::ConfigFile();
  return localconfig::Update(path, [&](const localconfig::Config& current) -> base::Result<localconfig::Config> {
    VORN_RETURN_IF_ERROR(current.ResolveRepo(project));
    return edit(current);
  });
}

// Why folder, as typed, is not a directory. A leading "~" reached us
// unexpanded (the shell leaves it alone inside quotes) and names a folder
// called "~" here, so that is said, with the folder it was meant to name.
base::Error NotADirectory(const std::string& folder) {
  if (folder != "~" && !folder.starts_with("~/")) return base::Error(fmt::format("{} is not a directory", folder));
  auto home = paths::UserHome();
  if (!home) return base::Error(fmt::format("{} is not a directory", folder));
  const std::string meant = *home + folder.substr(1);
  std::error_code ec;
  if (std::filesystem::is_directory(meant, ec)) {
    return base::Error(fmt::format("{} is not a directory: the shell leaves a quoted ~ as it is; give the folder as {}",
                                   folder, meant));
  }
  return base::Error(fmt::format(
      "{} is not a directory: the shell leaves a quoted ~ as it is, and {} is not a directory either", folder, meant));
}

// Why a project could not be bound to a GitHub account, as its owner can
// act on it: a gh too old for the bind is to be updated from the terminal
// where the machine has no page in the console yet (it is not linked).
std::string AccountProblem(const base::Error& err) {
  const auto* outdated = base::As<ghauth::OutdatedGH>(err);
  if (outdated == nullptr || credentials::Load(paths::CredentialsFile())) return err.Message();
  return fmt::format("gh {} is older than {}, which Vorn needs; update gh {}", outdated->version, ghauth::kGHMinimum,
                     machinesetup::GHUpdateWay(machinesetup::ThisMachinesPackages(base::Background())));
}

// Whether gh is on PATH: a machine without it has no account to show, and
// is told how to get gh rather than that gh is signed out.
bool GHInstalled() {
  const char* path = std::getenv("PATH");
  return base::FindExecutable("gh", path != nullptr ? path : "").has_value();
}

}  // namespace

CommandResult CmdRepo(Args args) {
  if (args.empty()) return UsageError("repo", kWhat);
  const std::string& verb = args[0];
  const bool known = verb == "add" || verb == "gate" || verb == "ci" || verb == "account";
  if (!known) return UsageError("repo", fmt::format("unknown subcommand {}", base::GoQuote(verb)));
  std::vector<std::string> words;
  if (auto ended = ParseWords("repo", args.subspan(1), &words)) return *ended;
  if (verb == "account") {
    if (words.empty()) return UsageError("repo", "say which project: vorn repo account <name> [github-login]");
    if (words.size() > 2) return UsageError("repo", fmt::format("unexpected argument {}", base::GoQuote(words[2])));
    return CmdRepoAccount(words[0], words.size() == 2 ? words[1] : std::string());
  }
  if (words.size() > 2) {
    return UsageError("repo",
                      fmt::format("unexpected argument {} (quote a command that has blanks)", base::GoQuote(words[2])));
  }
  if (words.size() < 2) {
    const std::string_view what = verb == "add" ? "<name> <path>" : "<name> <command>";
    return UsageError("repo", fmt::format("say both: vorn repo {} {}", verb, what));
  }
  if (verb == "add") return CmdRepoAdd(words[0], words[1]);
  if (verb == "gate") return AddGate(words[0], words[1]);
  return AddCI(words[0], words[1]);
}

CommandResult CmdRepoAdd(const std::string& name, const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return base::Fail(NotADirectory(folder));
  const std::string path = paths::ConfigFile();
  std::string was;  // the folder the name allowed before, if any
  VORN_ASSIGN_OR_RETURN(const localconfig::Config changed,
                        localconfig::Update(path, [&](const localconfig::Config& current) {
                          if (auto it = current.repos.find(name); it != current.repos.end()) was = it->second;
                          return current.WithRepo(name, folder);
                        }));
  const std::string& stored = changed.repos.at(name);
  fmt::print("Allowed {} -> {}. A running runner picks it up within seconds.\n", base::GoQuote(name), stored);
  if (!was.empty() && was != stored) fmt::print("Replaced {} (was {}).\n", base::GoQuote(name), was);
  // The owner waits for git and gh at the terminal; nothing here is cancelled.
  const base::Context ctx = base::Background();
  if (const readiness::Repo facts = readiness::FolderFacts(ctx, name, stored); !facts.IsGit) {
    const protocol::Check check = readiness::RepoCheck(facts, {});
    fmt::print("Warning: {}, so its jobs fail.\n  fix: {}\n", check.detail, check.fix);
  }
  std::fflush(stdout);

  auto login = ghaccounts::BindProject(ctx, stored, "", false, path);
  if (!login) {
    fmt::print("Could not set its GitHub account: {}\n", AccountProblem(login.error()));
  } else if (!login->empty()) {
    fmt::print("It uses GitHub account {} (change: vorn repo account {} <login>).\n", *login, name);
  }
  return kExitOK;
}

CommandResult AddGate(const std::string& project, const std::string& command) {
  VORN_ASSIGN_OR_RETURN(const localconfig::Config saved, EditProject(project, [&](const localconfig::Config& c) {
                          return c.WithGate(project, command);
                        }));
  fmt::print("Checks for {}: {}\n", base::GoQuote(project), Bracketed(saved.repo_settings.at(project).gates));
  return kExitOK;
}

CommandResult AddCI(const std::string& project, const std::string& command) {
  VORN_ASSIGN_OR_RETURN(const localconfig::Config saved,
                        EditProject(project, [&](const localconfig::Config& c) { return c.WithCI(project, command); }));
  fmt::print("CI on this machine for {}: {}\n", base::GoQuote(project), Bracketed(saved.repo_settings.at(project).ci));
  return kExitOK;
}

CommandResult CmdRepoAccount(const std::string& project, const std::string& login) {
  auto config = localconfig::Load(paths::ConfigFile());
  if (!config) return base::Fail(config.error());
  auto dir = config->ResolveRepo(project);
  if (!dir) return base::Fail(dir.error());
  // The owner waits for gh at the terminal; nothing here is cancelled.
  const base::Context ctx = base::Background();

  if (login.empty()) {
    std::string account = ghauth::RepoAccount(ctx, *dir);
    if (account.empty() && !GHInstalled()) {
      account = "gh's active account, but " + machinesetup::GHMissingSentence(machinesetup::ThisMachinesPackages(ctx));
    } else if (account.empty()) {
      const std::string active = ghauth::Accounts(ctx).active;
      account = "gh's active account (" + (active.empty() ? std::string("not logged in") : active) + ")";
    }
    fmt::print("{} uses {}\n", project, account);
    return kExitOK;
  }
  // Without gh no login is signed in, and signing in needs gh first.
  if (!GHInstalled()) {
    return base::Fail(base::Error(machinesetup::GHMissingSentence(machinesetup::ThisMachinesPackages(ctx))));
  }
  if (!ghauth::Accounts(ctx).Has(login)) return base::Failf("gh is not logged in as {}; run: gh auth login", login);
  if (auto st = ghauth::Bind(ctx, *dir, login); !st) return base::Failf("{}", AccountProblem(st.error()));
  fmt::print("{} now pushes, opens pull requests and commits as {}.\n", project, login);
  if (!ghaccounts::CanSee(ctx, *dir, login)) {
    fmt::print(
        "Warning: GitHub does not show this project's repo to {}, so fetches and pushes will fail with \"Repository "
        "not found\" until it is given access.\n",
        login);
  }
  return kExitOK;
}

}  // namespace vorn::cmd
