#include "cmd/vorn/setup_wizard.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/vorn/browser.h"
#include "cmd/vorn/doctor.h"
#include "cmd/vorn/interrupt.h"
#include "cmd/vorn/login.h"
#include "cmd/vorn/service.h"
#include "cmd/vorn/setup_agent.h"
#include "internal/base/flags.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/ghauth/status.h"
#include "internal/ghauth/version.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/deviceflow/deviceflow.h"
#include "internal/runner/ghaccounts/ghaccounts.h"
#include "internal/runner/localchats/suggest.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/machinesetup/advice.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/projects/projects.h"
#include "internal/runner/readiness/checks.h"
#include "internal/runner/setup/setup.h"

namespace vorn::cmd {
namespace {

void Step(std::string_view title) { Say(fmt::format("\n{}\n", title)); }

// Where a row lies: a local folder with "~", a remote one on GitHub and
// where it would be cloned, as which account.
std::string Location(const localchats::Suggestion& row, const std::string& home) {
  if (row.remote.empty()) return localchats::ShowPath(row.full_path, home);
  return fmt::format("github.com/{} (clones to {} as {})", row.remote, localchats::ShowPath(row.full_path, home),
                     row.account);
}

// Clones (remote rows) and binds one chosen row; false when it was skipped.
// The rows taken are allowed together at the end, where a row without a
// usable name fails the step and nothing of the answer is saved.
bool AllowRow(const localchats::Suggestion& row) {
  if (!row.remote.empty()) {
    Say(fmt::format("Cloning {}\u2026\n", row.remote));
    if (auto st = ghaccounts::Clone(row.remote, row.full_path, row.account); !st) {
      Say(fmt::format("{}\n", st.error()));
      return false;
    }
  }
  auto bound = ghaccounts::BindProject(base::Background(), row.full_path, row.account, false, paths::ConfigFile());
  if (!bound) {
    Say(fmt::format("Could not set its GitHub account: {}\n", bound.error()));
  } else if (!bound->empty()) {
    Say(fmt::format("{} uses GitHub account {}\n", row.name, *bound));
  }
  Say(fmt::format("Allowed {}\n", row.name));
  return true;
}

// How step 3 is come back to once GitHub can be listed: the wizard again,
// with the console its first step linked this machine to.
std::string RunSetupAgain() {
  auto creds = credentials::Load(paths::CredentialsFile());
  return fmt::format("and run {} again to pick repos to clone",
                     credentials::ConsoleCommand("setup", creds ? creds->server_url : ""));
}

// Why a gh that is there cannot list the owner's repositories, and how to
// replace it, when it is older than Vorn needs; nullopt otherwise. A gh
// signed in to no account needs the sign-in too, or the next run stops
// there. The last line ends with how to pick them then, without its
// punctuation.
std::optional<std::string> OutdatedGHAdvice(const base::Context& ctx) {
  const std::string version = ghauth::InstalledVersion(ctx);
  if (version.empty() || !ghauth::Older(version, ghauth::kGHMinimum)) return std::nullopt;
  const bool signed_out = ghauth::Accounts(ctx).accounts.empty() && !ctx.IsDone();
  return fmt::format("gh {} is older than {}, which Vorn needs to list your repositories.\nUpdate gh {}{} {}", version,
                     ghauth::kGHMinimum, machinesetup::GHUpdateWay(machinesetup::ThisMachinesPackages(ctx)),
                     signed_out ? ", log in to GitHub (gh auth login)" : "", RunSetupAgain());
}

// What lists the owner's GitHub repositories, said when they could not be
// listed: a gh Vorn can use (installed, or newer than the one here), then a
// sign-in to GitHub with it.
std::string GitHubFirst(const base::Context& ctx) {
  const char* path = std::getenv("PATH");
  if (!base::FindExecutable("gh", path != nullptr ? path : "")) {
    return fmt::format("Install gh {}, log in to GitHub (gh auth login) {},\n",
                       machinesetup::GHInstallWay(machinesetup::ThisMachinesPackages(ctx)), RunSetupAgain());
  }
  if (std::optional<std::string> outdated = OutdatedGHAdvice(ctx)) return *outdated + ",\n";
  return fmt::format("Log in to GitHub (gh auth login) {},\n", RunSetupAgain());
}

// A code that expired unapproved is tried again by running the wizard
// again, which also takes the steps after the link.
base::Error WithSetupAdvice(const std::string& console, const base::Error& err) {
  if (!base::Is(err, deviceflow::ErrExpired())) return err;
  return err.Restated(fmt::format("{}; run `{}` again", deviceflow::ErrExpired().Message(),
                                  credentials::ConsoleCommand("setup", console)));
}

}  // namespace

base::Status EnsureLinked(const base::Context& ctx, Prompter& p, const std::string& console, const std::string& name,
                          const std::string& link_code) {
  if (auto stored = credentials::Load(paths::CredentialsFile())) {
    if (stored->server_url == console) {
      Say(fmt::format("Already linked as {}.\n", base::GoQuote(stored->runner_name)));
      return base::Ok();
    }
    VORN_ASSIGN_OR_RETURN(
        const bool relink,
        p.Yes(fmt::format("This machine is linked to {}. Link it to {} instead?", stored->server_url, console), false));
    if (!relink) {
      return base::Failf("kept the link to {}; to use both, set QUORVANE_HOME to another folder", stored->server_url);
    }
  }
  std::string note;
  if (link_code.empty()) {
    note = BrowserOpens() ? "Your browser opens the approval page; you are signed in there, so just press Approve.\n"
                          : "Open the approval page shown below; you are signed in there, so just press Approve.\n";
  }
  auto creds = LinkMachine(
      ctx, {.console_url = console, .name = name, .open_browser = true, .link_code = link_code, .approval_note = note});
  if (!creds) return base::Fail(ExplainLinkFailure(console, WithSetupAdvice(console, creds.error()), true));
  Say(fmt::format("Linked as {}.\n", base::GoQuote(creds->runner_name)));
  return base::Ok();
}

base::Status ChooseRepos(const base::Context& ctx, Prompter& p) {
  VORN_ASSIGN_OR_RETURN(localconfig::Config config, localconfig::Load(paths::ConfigFile()));
  VORN_ASSIGN_OR_RETURN(const std::string home, paths::UserHome());
  std::vector<std::string> folders;
  for (std::string& f : projects::Find(home)) {
    if (!projects::AlreadyAllowed(f, config)) folders.push_back(std::move(f));
  }
  const std::vector<std::string> allowed = config.RepoNames();
  if (!allowed.empty()) {
    std::vector<std::string> sorted = allowed;
    std::ranges::sort(sorted);
    Say(fmt::format("Already allowed: {}\n", fmt::join(sorted, ", ")));
  }

  // Proposed names stay clear of the allowed ones, so allowing a row never
  // re-points a project that is already allowed.
  std::vector<localchats::Suggestion> rows;
  for (const setup::Repo& r : setup::Candidates(folders, allowed)) {
    localchats::Suggestion s;
    s.name = r.Name;
    s.full_path = r.Path;
    rows.push_back(std::move(s));
  }
  std::vector<localchats::Repo> repos;
  for (const auto& [name, path] : config.repos) repos.push_back({.name = name, .path = path});
  const std::vector<localchats::Remote> remotes = ghaccounts::ListRepos(ctx);
  if (ctx.IsDone()) return base::Fail(ctx.Cause().error());
  rows = localchats::AddRemote(std::move(rows), remotes, repos, projects::CloneRoot(home), home, projects::Exists);

  if (rows.empty()) {
    Say("No other git repos found in ~/dev, ~/code, ~/projects and similar folders.\n");
    if (remotes.empty()) {
      Say(GitHubFirst(ctx) + "or clone one yourself and add it:  vorn repo add <name> <path>\n");
    }
    return base::Ok();
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    Say(fmt::format("  {:2}) {:<24} {}\n", i + 1, rows[i].name, Location(rows[i], home)));
  }
  // The checkouts on the disk are listed; the GitHub repositories are not,
  // where gh is too old to list them.
  if (remotes.empty()) {
    if (std::optional<std::string> outdated = OutdatedGHAdvice(ctx)) Say(*outdated + ".\n");
  }
  if (!p.Interactive()) {
    Say("Add the ones you want in the console, or with:  vorn repo add <name> <path>\n");
    return base::Ok();
  }
  std::vector<size_t> chosen;
  for (;;) {
    VORN_ASSIGN_OR_RETURN(const std::string answer, p.Ask("Numbers to allow (e.g. 1 3), \"all\", or Enter to skip: "));
    auto parsed = setup::ParseSelection(answer, rows.size());
    if (parsed) {
      chosen = std::move(*parsed);
      break;
    }
    Say(fmt::format("{}\n", parsed.error()));
  }
  std::vector<const localchats::Suggestion*> taken;
  // A clone runs to its end; a stop asked for meanwhile keeps what was
  // cloned and bound so far, and clones nothing more.
  for (size_t i : chosen) {
    if (ctx.IsDone()) break;
    if (AllowRow(rows[i])) taken.push_back(&rows[i]);
  }
  // Cloning and the questions took a while: the chosen rows go onto the
  // settings as they are now, so a change made meanwhile is kept.
  auto saved = localconfig::Update(paths::ConfigFile(),
                                   [&](const localconfig::Config& current) -> base::Result<localconfig::Config> {
                                     localconfig::Config changed = current;
                                     for (const localchats::Suggestion* row : taken) {
                                       VORN_ASSIGN_OR_RETURN(changed, changed.WithRepo(row->name, row->full_path));
                                     }
                                     return changed;
                                   });
  if (!saved) return base::Fail(saved.error());
  return base::Ok();
}

bool SummarizeDoctor(const base::Context& ctx, const MachineCheck& check) {
  if (!check.now) {
    Say("No machine checks were run.\n");
    return true;
  }
  std::vector<protocol::Check> kept;
  bool ready = true;
  for (protocol::Check& c : check.now(ctx)) {
    if (c.status != "fail" && c.status != "warn") continue;
    ready = ready && c.status != "fail";
    kept.push_back(std::move(c));
  }
  if (kept.empty()) {
    Say("All good: tools, agent logins and repos are ready.\n");
    return true;
  }
  Say(check.format(kept));
  Say(ready ? "You can fix these later; `vorn doctor` shows them again.\n"
            : "Sessions cannot run here until the problems above are fixed; `vorn doctor` shows them again.\n");
  return ready;
}

namespace {

// The five steps, numbered from 1 in this order.
constexpr std::string_view kSteps[] = {
    "Link this machine to your account",
    "Set up your coding agent",
    "Choose projects agents may work in",
    "Check this machine",
    "Keep the runner online",
};

// The signal the owner left with: the one an error of the step names (a
// sign-in left with Ctrl-C), else the one that ended ctx; 0 when the owner
// did not leave.
int LeftWith(const base::Context& ctx, const base::Status& step) {
  if (!step) {
    if (const int sig = InterruptSignalOf(step.error()); sig != 0) return sig;
  }
  if (!ctx.IsDone()) return 0;
  const base::Status cause = ctx.Cause();
  const int sig = cause ? 0 : InterruptSignalOf(cause.error());
  return sig != 0 ? sig : SIGINT;
}

// What a wizard left during step (0-based) says: the steps done before it
// and how to go on. Everything written so far was written whole.
void SayStopped(size_t step, const std::string& server) {
  std::string done;
  for (size_t i = 0; i < step; ++i) done += fmt::format("{}{}/5 {}", i == 0 ? "" : "; ", i + 1, kSteps[i]);
  Say(fmt::format("\n\nStopped during step {}/5. Done: {}.\nRun vorn setup --server {} again to go on.\n", step + 1,
                  done.empty() ? "none" : done, server));
}

// What the owner is told where a runner already runs (a `vorn start` of
// this home, or the service's) and no background service was installed now.
constexpr std::string_view kAlreadyRunning = "The runner is already running.\n";

// Step 5; fails only when the owner leaves at its question. service tells
// whether the background service now runs the runner.
base::Status KeepOnline(Prompter& p, bool& service) {
  service = false;
  if (std::optional<std::string> unavailable = ServiceUnavailable()) {
    (*unavailable)[0] = static_cast<char>(std::toupper(static_cast<unsigned char>((*unavailable)[0])));
    Say(fmt::format("{}.\n", *unavailable));
    if (RunnerRunning()) Say(kAlreadyRunning);
    return base::Ok();
  }
  VORN_ASSIGN_OR_RETURN(const bool install, p.Yes("Run it in the background and start it when you log in?", true));
  if (!install) {
    Say(RunnerRunning() ? kAlreadyRunning : "Start it when you want sessions:  vorn start\n");
  } else if (auto installed = InstallService(); !installed) {
    Say(fmt::format("Could not install the background service: {}\n{}", installed.error(),
                    RunnerRunning() ? kAlreadyRunning : "Run it by hand instead:  vorn start\n"));
  } else {
    service = true;
  }
  return base::Ok();
}

// The wizard's last line. Sessions wait until a runner runs, so where
// neither the background service nor a `vorn start` runs one, starting it
// comes first.
std::string LastLine(bool ready, bool runs, const std::string& server) {
  const std::string start = runs ? "" : "run `vorn start`, ";
  if (!ready) {
    return fmt::format(
        "\nNot ready for sessions yet: fix what step 4 lists (`vorn doctor` shows it again), {}then open {} and start "
        "a session.\n",
        start, server);
  }
  if (!runs) return fmt::format("\nDone. Run `vorn start` first, then open {} and start a session.\n", server);
  return fmt::format("\nDone. Open {} and start a session.\n", server);
}

}  // namespace

CommandResult RunSetup(const base::Context& ctx, Args args, const MachineCheck& check) {
  std::string server, name, link, agent;
  base::FlagSet flags("setup");
  flags.StringVar(&server, "server", "", "console web URL");
  flags.StringVar(&name, "name", DefaultMachineName(), "name shown in the web app");
  const char* env_link = std::getenv("VORN_LINK");
  const char* env_agent = std::getenv("VORN_AGENT");
  flags.StringVar(&link, "link", env_link ? env_link : "", "link already approved on the console's setup page");
  flags.StringVar(&agent, "agent", env_agent ? env_agent : "",
                  "coding agent to set up: claude, codex or cursor (asked when empty)");
  if (auto ended = ParseFlags(flags, args)) return *ended;
  if (server.empty()) return UsageError(flags, "say which console to link to: --server https://<your console>");
  if (auto st = CheckWebAddress("--server", server); !st) return UsageError(flags, st.error().Message());
  if (MachineName(name).empty()) return UsageError(flags, "--name is empty: give the name the console shows");

  Prompter p = Prompter::ForTerminal(ctx);
  bool ready = true;
  bool service = false;
  const std::function<base::Status()> steps[] = {
      [&] { return EnsureLinked(ctx, p, base::TrimTrailingSlashes(server), name, link); },
      [&] { return EnsureAgent(ctx, p, agent); },
      [&] { return ChooseRepos(ctx, p); },
      [&] {
        ready = SummarizeDoctor(ctx, check);
        return base::Status(base::Ok());
      },
      [&] { return KeepOnline(p, service); },
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    Step(fmt::format("{}/5  {}", i + 1, kSteps[i]));
    const base::Status st = steps[i]();
    // A service installed is the last step done: a stop that came during
    // its install, which runs to its end, left nothing undone.
    const bool all_done = i + 1 == std::size(steps) && service;
    if (const int sig = LeftWith(ctx, st); sig != 0 && !all_done) {
      SayStopped(i, server);
      return InterruptStatus(sig);
    }
    if (!st) return base::Fail(st.error());
  }
  Say(LastLine(ready, service || RunnerRunning(), server));
  return kExitOK;
}

CommandResult CmdSetup(const base::Context& ctx, Args args) {
  // The shell's own PATH, before the agent step puts ~/.local/bin on it.
  const char* path = std::getenv("PATH");
  const MachineCheck check{
      .now =
          [shell_path = std::string(path != nullptr ? path : "")](const base::Context& c) {
            return OwnerReadinessNow(c, shell_path).checks.value_or(std::vector<protocol::Check>{});
          },
      .format = readiness::Format,
  };
  return RunSetup(ctx, args, check);
}

}  // namespace vorn::cmd
