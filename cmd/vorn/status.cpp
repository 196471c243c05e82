// vorn status.
#include "cmd/vorn/status.h"
#include "cmd/vorn/home.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/vorn/workers.h"
#include "internal/base/quote.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {

CommandResult CmdStatus() {
  // Every label is eleven columns wide, then one blank.
  fmt::print("config dir: {}\n", paths::Home());
  if (auto creds = credentials::Load(paths::CredentialsFile())) {
    fmt::print("login:      runner {} ({})\nserver:     {}\nrelay:      {}\n", base::GoQuote(creds->runner_name),
               creds->runner_id, creds->server_url, creds->relay_url);
  } else {
    fmt::print("login:      {}\n", creds.error());
  }
  std::fflush(stdout);
  VORN_ASSIGN_OR_RETURN(const localconfig::Config config, localconfig::Load(paths::ConfigFile()));

  std::vector<std::string> clis = AvailableWorkers(config, MachineWorkerEnv()).Names();
  std::sort(clis.begin(), clis.end());
  fmt::print("clis:       [{}]\n", fmt::join(clis, " "));
  fmt::print("worktrees:  {}\n", WorktreeRoot(config));
  fmt::print("repos:\n");
  for (const std::string& name : config.RepoNames()) {
    fmt::print("  {:<16} {}\n", name, config.repos.at(name));
    for (const std::string& gate : config.SettingsFor(name).gates) fmt::print("  {:<16}   check: {}\n", "", gate);
  }
  return kExitOK;
}

}  // namespace vorn::cmd
