// The readiness checks: whether this machine can run agent sessions (git,
// free disk space for worktrees, gh, each agent program and each project).
//
// Two layers: Probe gathers facts (runs programs, asks git, reads the file
// system) and never fails; Evaluate turns facts into the ordered checks and
// runs nothing. Format is the text form `vorn doctor` and the terminal
// set-up print.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ghauth/version.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/machinesetup/advice.h"
#include "internal/runner/publish/records.h"
#include "internal/workers/cliworker/adapter.h"

namespace vorn::readiness {

// One agent to probe.
struct AgentProbe {
  std::string Name;    // "claude", "codex" or "cursor"
  std::string Label;   // display name
  std::string Binary;  // the program to run
  // The program's own sign-in check; absent when it offers none.
  std::function<base::Result<cliworker::Login>(const base::Context&)> Login;
  std::string LoginFix;  // the login command, or the install command when Missing
  bool Missing = false;
  bool UsageOff = false;  // plan usage reading is switched off
};

// Sign-in states of a probed agent.
inline constexpr std::string_view kLoginYes = "yes";
inline constexpr std::string_view kLoginNo = "no";
inline constexpr std::string_view kLoginMissing = "missing";
inline constexpr std::string_view kLoginUnknown = "unknown";

struct Agent {
  std::string Name;
  std::string Label;
  std::string Version;  // first line of --version; "" when none
  std::string Login;    // one of the kLogin states
  std::string Method;
  bool UsageOff = false;
  std::string LoginFix;
};

struct Repo {
  std::string Name;
  std::string Path;  // for display; the home folder written as "~"
  bool Exists = false;
  bool IsGit = false;  // a git repository with at least one commit
  // The root, the home folder, the system's temporary folder or a settings
  // folder: never to be made a repository, whatever it holds.
  bool NeverAProject = false;
  publish::Host Host;
  bool HasRemote = false;
  std::string Base;
  int64_t Unpushed = 0;  // local base commits origin lacks
  std::string FetchError;
  std::string Account;  // the GitHub login bound to the project
};

struct Tool {
  bool Installed = false;
  std::string Version;
};

struct GHFacts {
  bool Installed = false;
  std::string Version;
  bool LoggedIn = false;
  std::vector<std::string> Scopes;
  std::vector<std::string> Accounts;
  std::string Active;
};

struct Facts {
  Tool Git;
  GHFacts GitHub;
  std::vector<Agent> Agents;  // in probe order
  std::string DefaultAgent;   // the agent sessions start with (runner.json's default_cli)
  std::vector<Repo> Repos;    // in project-name order
  std::string WorktreesDir;
  uint64_t FreeBytes = 0;
  bool FreeKnown = false;
  int64_t Worktrees = 0;
  machinesetup::Packages Packages;  // how gh gets onto this machine; probed only for a missing or outdated gh
  std::string Console;              // the console this machine is linked to; "" when none is known

  // Whether some project pushes to GitHub.
  bool NeedsGitHubCLI() const;
};

// The gh version below which gh is called outdated.
inline constexpr std::string_view kGHMinimum = ghauth::kGHMinimum;

Facts Probe(const base::Context& ctx, const localconfig::Config& config, const std::vector<AgentProbe>& agents,
            const std::string& worktrees_dir);
std::vector<protocol::Check> Evaluate(const Facts& facts);
// Evaluate for the owner's own reading (`vorn doctor`, the set-up wizard),
// where a failure means no session can run here:
// - a failed check for each thing whose absence keeps every session from
//   running, which no other check names: no agent program installed
//   ("agents", after the agents' checks) and no project allowed ("repos",
//   last);
// - an agent that is not the default and cannot sign in is a warning once
//   the default agent is installed (its own check then decides) or while
//   some agent can run sessions, and a project's failure is a warning while
//   another project passes.
// A list without failures then means sessions can run.
std::vector<protocol::Check> EvaluateForOwner(const Facts& facts);

// What the folder dir allowed as project name is, as far as this machine
// alone can tell: the facts up to IsGit and NeverAProject.
Repo FolderFacts(const base::Context& ctx, const std::string& name, const std::string& dir);
// The project's check; the rules Evaluate applies to each of Facts::Repos.
protocol::Check RepoCheck(const Repo& r, const GHFacts& gh);

// The scopes of `gh auth status` output; empty without a "Token scopes:" line.
std::vector<std::string> ParseGHScopes(std::string_view output);
// path with $HOME written as "~" (only the home itself or below it).
std::string Tildify(const std::string& path);

// The text form: group headings, one line per check, its fix, and totals.
std::string Format(const std::vector<protocol::Check>& checks);
// fail over warn over ok; info counts as ok.
std::string Worst(const std::vector<protocol::Check>& checks);
// The status's symbol; "" for a status outside the table.
std::string_view Symbol(std::string_view status);

}  // namespace vorn::readiness
