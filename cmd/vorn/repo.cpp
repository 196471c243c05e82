#include "cmd/vorn/repo.h"

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/ghauth/bind.h"
#include "internal/ghauth/status.h"
#include "internal/runner/ghaccounts/ghaccounts.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {

CommandResult CmdRepo(Args args) {
  if (args.empty()) return UsageError("repo", "say what to do: vorn repo account <name> [github-login]");
  if (args[0] != "account") return UsageError("repo", fmt::format("unknown subcommand {}", base::GoQuote(args[0])));
  if (args.size() < 2) return UsageError("repo", "say which project: vorn repo account <name> [github-login]");
  if (args.size() > 3) return UsageError("repo", fmt::format("unexpected argument {}", base::GoQuote(args[3])));
  return CmdRepoAccount(args[1], args.size() == 3 ? args[2] : std::string());
}

CommandResult CmdRepoAccount(const std::string& project, const std::string& login) {
  auto config = localconfig::Load(paths::ConfigFile());
  if (!config) return base::Fail(config.error());
  auto dir = config->ResolveRepo(project);
  if (!dir) return base::Fail(dir.error());
  // The owner waits for gh at the terminal; nothing here is cancelled.
  const base::Context ctx = base::Background();

  if (login.empty()) {
    std::string account = ghauth::RepoAccount(*dir);
    if (account.empty()) {
      const std::string active = ghauth::Accounts(ctx).active;
      account = "gh's active account (" + (active.empty() ? std::string("not logged in") : active) + ")";
    }
    fmt::print("{} uses {}\n", project, account);
    return kExitOK;
  }
  if (!ghauth::Accounts(ctx).Has(login)) return base::Failf("gh is not logged in as {}; run: gh auth login", login);
  if (auto st = ghauth::Bind(ctx, *dir, login); !st) return base::Fail(st.error());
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
