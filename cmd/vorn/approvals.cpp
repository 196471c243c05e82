// vorn approvals.
#include "cmd/vorn/approvals.h"

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/protocol/snapshots.h"
#include "internal/runner/approvals/approvals.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
namespace {

// The mode's sentence; where local mode cannot ask here, what is true
// instead: its requests are refused, since no dialog can be shown.
void SayMode(std::string_view mode) {
  if (mode == protocol::kApprovalLocal && !approvals::CanAskOnMachine()) {
    fmt::print("{}\n", approvals::kNoDialogHere);
    return;
  }
  fmt::print("{}\n", approvals::Describe(mode));
}

}  // namespace

CommandResult CmdApprovals(Args args) {
  const std::string path = paths::ConfigFile();
  VORN_ASSIGN_OR_RETURN(localconfig::Config config, localconfig::Load(path));
  if (args.empty()) {
    SayMode(config.ProjectApproval());
    return kExitOK;
  }
  if (args.size() > 1) return UsageError("approvals", fmt::format("unexpected argument {}", base::GoQuote(args[1])));
  const std::string& mode = args[0];
  if (mode != protocol::kApprovalConsole && mode != protocol::kApprovalLocal) {
    return UsageError("approvals", fmt::format("say console or local, not {}", base::GoQuote(mode)));
  }
  VORN_RETURN_IF_ERROR(localconfig::Update(path, [&](const localconfig::Config& current) {
    localconfig::Config changed = current;
    changed.project_approvals = mode;
    return base::Result<localconfig::Config>(std::move(changed));
  }));
  SayMode(mode);
  return kExitOK;
}

}  // namespace vorn::cmd
