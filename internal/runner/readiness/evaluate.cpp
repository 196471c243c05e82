// Facts to checks: pure, one table of rules per check.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/ghauth/version.h"
#include "internal/plugins/placeholders.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/readiness/checks.h"

namespace vorn::readiness {
namespace {

namespace p = protocol;

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr uint64_t kFailBelow = 2 * kGiB;
constexpr uint64_t kWarnBelow = 10 * kGiB;

p::Check Make(std::string id, std::string group, std::string label, std::string_view status, std::string detail,
              std::string fix = "") {
  return p::Check{.id = std::move(id),
                  .group = std::move(group),
                  .label = std::move(label),
                  .status = std::string(status),
                  .detail = std::move(detail),
                  .fix = std::move(fix)};
}

p::Check GitCheck(const Tool& git) {
  if (git.Installed) return Make("git", "Machine", "git", p::kCheckOK, git.Version);
  return Make("git", "Machine", "git", p::kCheckFail, "git is not installed; worktrees and pushes need it",
              "xcode-select --install (macOS) or install git with your package manager");
}

p::Check DiskCheck(const Facts& f) {
  auto check = [](std::string_view status, std::string detail, std::string fix = "") {
    return Make("disk", "Machine", "Disk space", status, std::move(detail), std::move(fix));
  };
  if (!f.FreeKnown) return check(p::kCheckInfo, "free space could not be read");
  const std::string detail = fmt::format("{:.1f} GB free for worktrees ({} on this machine)",
                                         static_cast<double>(f.FreeBytes) / static_cast<double>(kGiB), f.Worktrees);
  if (f.FreeBytes < kFailBelow) {
    return check(p::kCheckFail, detail,
                 "free disk space: review Worktrees on the machine page and remove folders that are ready for cleanup");
  }
  if (f.FreeBytes < kWarnBelow) {
    return check(p::kCheckWarn, detail,
                 "free disk space soon: finished sessions are cleaned up after 3 idle days, or delete them in the "
                 "console");
  }
  return check(p::kCheckOK, detail);
}

std::string AccountList(const GHFacts& gh) {
  std::string out;
  for (const std::string& login : gh.Accounts) {
    if (!out.empty()) out += ", ";
    out += login;
    if (login == gh.Active) out += " (default)";
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& v : list) {
    if (v == value) return true;
  }
  return false;
}

p::Check GHCheck(const Facts& f) {
  const GHFacts& gh = f.GitHub;
  auto check = [](std::string_view status, std::string detail, std::string fix = "") {
    return Make("gh", "GitHub", "GitHub CLI (gh)", status, std::move(detail), std::move(fix));
  };
  if (!f.NeedsGitHubCLI() && !gh.Installed) return check(p::kCheckInfo, "not needed: no repo here pushes to GitHub");
  if (!gh.Installed) {
    return check(p::kCheckWarn,
                 "not installed: branches are pushed, but pull requests must be opened and merged on GitHub",
                 machinesetup::GHInstallFix(f.Packages, !f.Console.empty()));
  }
  const std::string version = ghauth::ParseVersion(gh.Version);
  if (!version.empty() && ghauth::Older(version, kGHMinimum)) {
    return check(p::kCheckWarn,
                 fmt::format("version {} is older than {}, which Vorn needs: signing in with several accounts and "
                             "some pull request actions may fail",
                             version, kGHMinimum),
                 machinesetup::GHUpdateFix(f.Packages, !f.Console.empty()));
  }
  if (gh.LoggedIn && !gh.Scopes.empty() && !Contains(gh.Scopes, "repo")) {
    return check(p::kCheckWarn, "logged in without the repo scope: opening pull requests may fail",
                 "gh auth refresh -s repo");
  }
  if (gh.LoggedIn && gh.Accounts.size() > 1) {
    return check(p::kCheckOK, "logged in as " + AccountList(gh) + "; each project uses its own account");
  }
  if (gh.LoggedIn) return check(p::kCheckOK, "logged in; opens, merges and tracks pull requests");
  return check(p::kCheckWarn, "not logged in: pull requests cannot be opened or merged from the console",
               "gh auth login");
}

p::Check AgentCheck(const Agent& a) {
  auto check = [&a](std::string_view status, std::string detail, std::string fix = "") {
    return Make("agent." + a.Name, "Agents", a.Label, status, std::move(detail), std::move(fix));
  };
  const std::string v = a.Version.empty() ? "installed" : a.Version;
  if (a.Login == kLoginNo) return check(p::kCheckFail, v + "; not logged in, so its sessions fail", a.LoginFix);
  if (a.Login == kLoginMissing) return check(p::kCheckInfo, "not installed (optional)", a.LoginFix);
  if (a.Login == kLoginUnknown) return check(p::kCheckInfo, v + "; login could not be checked");
  std::string detail = v + "; logged in";
  if (!a.Method.empty()) detail += " (" + a.Method + ")";
  if (!a.UsageOff) return check(p::kCheckOK, detail);
  return check(p::kCheckOK, detail + "; plan usage off",
               "vorn usage on " + a.Name + " (shows its plan limits in the console)");
}

// A word of a command the owner is told to paste: as it is when no shell
// treats any of its characters specially, else single-quoted. The
// repository names its folder and branch, so neither may carry a command
// of its own into the fix.
std::string Word(std::string_view s) {
  constexpr std::string_view kPlain = "_./~+-@:,=%";
  const bool plain = !s.empty() && std::ranges::all_of(s, [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kPlain.find(c) != std::string_view::npos;
  });
  return plain ? std::string(s) : plugins::ShellQuote(s);
}

// A folder as a word of such a command: a leading "~/" stays outside the
// quotes, where the shell still reads it as the home folder.
std::string PathWord(std::string_view path) {
  if (path.starts_with("~/") && path.size() > 2) return "~/" + Word(path.substr(2));
  return Word(path);
}

}  // namespace

p::Check RepoCheck(const Repo& r, const GHFacts& gh) {
  auto check = [&r](std::string_view status, std::string detail, std::string fix = "") {
    return Make("repo." + r.Name, "Repos", r.Name, status, std::move(detail), std::move(fix));
  };
  const std::string& path = r.Path;
  if (!r.Exists) return check(p::kCheckFail, path + " does not exist", fmt::format("vorn repo add {} <path>", r.Name));
  if (!r.IsGit) {
    // A folder of the system or of settings is never made a repository:
    // the project belongs in a folder of its own.
    return check(p::kCheckFail, path + " is not a git repository with a commit",
                 r.NeverAProject ? fmt::format("vorn repo add {} <path>", r.Name)
                                 : "cd " + PathWord(path) + " && git init && git commit --allow-empty -m init");
  }
  if (!r.HasRemote) {
    return check(p::kCheckWarn, "no origin remote: work stays on this machine and no pull requests are opened",
                 "cd " + PathWord(path) + " && git remote add origin <url>");
  }
  if (!r.Account.empty() && gh.LoggedIn) {
    bool held = false;
    for (const auto& login : gh.Accounts) held = held || base::AsciiLower(login) == base::AsciiLower(r.Account);
    if (!held) {
      return check(
          p::kCheckFail,
          "uses GitHub account " + r.Account + ", but gh is not logged in as it, so pushes and pull requests fail",
          "gh auth login (as " + r.Account + "), or: vorn repo account " + r.Name + " <login>");
    }
  }
  if (!r.FetchError.empty()) {
    return check(p::kCheckWarn, "origin could not be reached: " + r.FetchError,
                 "check the network and your git credentials for " + r.Host.Name());
  }
  if (r.Unpushed > 0) {
    return check(p::kCheckWarn,
                 fmt::format("your local {} has {} commit(s) not on origin; a pull request asks in the chat whether "
                             "to include them or push them first",
                             r.Base, r.Unpushed),
                 "cd " + PathWord(path) + " && git push origin " + Word(r.Base));
  }
  std::string detail =
      fmt::format("{} on {}, base {}", r.Host.slug.empty() ? "remote" : r.Host.slug, r.Host.Name(), r.Base);
  if (!r.Account.empty()) detail += ", as " + r.Account;
  return check(p::kCheckOK, detail);
}

bool Facts::NeedsGitHubCLI() const {
  for (const Repo& r : Repos) {
    if (r.HasRemote && r.Host.kind == publish::kGitHub) return true;
  }
  return false;
}

std::vector<p::Check> Evaluate(const Facts& facts) {
  std::vector<p::Check> checks = {GitCheck(facts.Git), DiskCheck(facts), GHCheck(facts)};
  for (const Agent& a : facts.Agents) checks.push_back(AgentCheck(a));
  for (const Repo& r : facts.Repos) checks.push_back(RepoCheck(r, facts.GitHub));
  return checks;
}

namespace {

// Whether the agent may run a session as far as its checks tell: installed
// and not known to be signed out.
bool CanRun(const Agent& a) { return a.Login == kLoginYes || a.Login == kLoginUnknown; }

// A failure that leaves sessions able to run elsewhere on the machine is
// read as a warning.
void Soften(p::Check& c) {
  if (c.status == p::kCheckFail) c.status = std::string(p::kCheckWarn);
}

}  // namespace

std::vector<p::Check> EvaluateForOwner(const Facts& facts) {
  std::vector<p::Check> checks = Evaluate(facts);
  // Sessions start with the default agent, so its failure stays one; any
  // other agent's is a warning once the owner has chosen an installed agent
  // as the default (only that one's sign-in stops the sessions), or while
  // some agent can run.
  const bool chosen = std::ranges::any_of(
      facts.Agents, [&](const Agent& a) { return a.Name == facts.DefaultAgent && a.Login != kLoginMissing; });
  if (chosen || std::ranges::any_of(facts.Agents, CanRun)) {
    for (p::Check& c : checks) {
      if (c.group == "Agents" && c.id != "agent." + facts.DefaultAgent) Soften(c);
    }
  }
  const auto is_repo = [](const p::Check& c) { return c.group == "Repos"; };
  if (std::ranges::any_of(checks, [&](const p::Check& c) { return is_repo(c) && c.status != p::kCheckFail; })) {
    for (p::Check& c : checks) {
      if (is_repo(c)) Soften(c);
    }
  }
  const bool any_agent = std::ranges::any_of(facts.Agents, [](const Agent& a) { return a.Login != kLoginMissing; });
  if (!any_agent) {
    // Where the agents' group ends: before the first project's check.
    const auto at = std::ranges::find_if(checks, is_repo);
    // A machine not linked yet has no page in the console: the wizard
    // links it and installs one.
    const std::string setup = credentials::ConsoleCommand("setup", facts.Console);
    checks.insert(at,
                  Make("agents", "Agents", "Coding agent", p::kCheckFail, "none is installed, so no session can run",
                       facts.Console.empty() ? "install Claude Code, Codex or Cursor with " + setup
                                             : "install Claude Code, Codex or Cursor on this machine's page in "
                                               "the console, or run " +
                                                   setup));
  }
  if (facts.Repos.empty()) {
    checks.push_back(Make("repos", "Repos", "Projects", p::kCheckFail,
                          "none is allowed, so agents have nowhere to work", "vorn repo add <name> <path>"));
  }
  return checks;
}

}  // namespace vorn::readiness
