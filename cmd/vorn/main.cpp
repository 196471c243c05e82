// The program's entry: every run, whatever its command, passes through the
// same steps before a command handler is chosen.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/vorn/app_resources.h"
#include "cmd/vorn/app_shell.h"
#include "cmd/vorn/dispatch.h"
#include "cmd/vorn/env_file.h"
#include "cmd/vorn/guard.h"
#include "cmd/vorn/home.h"
#include "cmd/vorn/interrupt.h"

int main(int argc, char** argv) {
  namespace cmd = vorn::cmd;
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

  // The guard runs as an agent's hook inside the repository the agent works
  // in: a .env there belongs to the repository, not to the owner, and must
  // not widen what the guard lets through (TMPDIR decides what a recursive
  // removal may touch). It judges by the environment the agent gave it.
  // Every other command passes over a .env in a job's folder, and one git
  // tracks: the owner who starts vorn there to look at an agent's work, or
  // in a checkout of someone's project, is not giving it their settings.
  if (args.empty() || args[0] != cmd::kGuardCommandName) cmd::NoteNotLoaded(cmd::LoadOwnersEnvFile(), std::cerr);
  cmd::MoveLegacyHome(std::cerr);
  // A bundle that cannot be refreshed ends the run, and for the guard with
  // its blocking status: a read-only or full volume must not switch it off.
  if (auto refreshed = cmd::RefreshAppResources(); !refreshed) {
    std::cerr << fmt::format("error: refresh signed app resources: {}\n", refreshed.error());
    return cmd::EntryFailureStatus(args.empty() ? "" : args[0]);
  }

  // Only from here on do SIGINT and SIGTERM cancel a context instead of
  // ending the process. Every thread of the steps above has ended, so the
  // block the listener sets reaches every thread that runs from now on.
  auto interrupts = cmd::InterruptListener::Start(vorn::base::Background());
  if (!interrupts) {
    std::cerr << fmt::format("error: {}\n", interrupts.error());
    return cmd::EntryFailureStatus(args.empty() ? "" : args[0]);
  }

  // The app and app-preview run here, on the process's main thread, for
  // the whole run: the set-up window is driven from this thread only.
  const char* term = std::getenv("TERM");
  const std::string bundle = cmd::OpenedAsApp(args, term == nullptr ? "" : term);
  const int status = !bundle.empty() ? cmd::RunApp((*interrupts)->ctx(), bundle)
                                     : cmd::Dispatch(cmd::Commands(), (*interrupts)->ctx(), args, std::cout, std::cerr);
  (*interrupts)->Stop();
  return status;
}
