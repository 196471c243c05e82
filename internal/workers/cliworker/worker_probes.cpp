// What the runner asks a Worker about its agent program besides turns: each
// operation forwards to the adapter's ability of the same purpose, with a
// fixed answer when the adapter lacks it.
#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/workers/cliworker/probes.h"
#include "internal/workers/cliworker/worker.h"
#include "internal/workers/versions.h"

namespace vorn::cliworker {

workers::ModelList Worker::Models(const base::Context& ctx) {
  if (auto* m = dynamic_cast<ModelLister*>(opts_.adapter.get())) return m->Models(ctx);
  return {};
}

workers::NewerModels Worker::NewerModels(const base::Context& ctx) {
  if (auto* n = dynamic_cast<workers::NewerModelReporter*>(opts_.adapter.get())) return n->NewerModels(ctx);
  return {};
}

std::vector<protocol::AgentAccount> Worker::Accounts(const base::Context& ctx) {
  if (auto* a = dynamic_cast<AccountLister*>(opts_.adapter.get())) return a->Accounts(ctx);
  return {};
}

bool Worker::RunsCommands(const workers::Turn& turn) const {
  const auto* gate = dynamic_cast<const workers::CommandGate*>(opts_.adapter.get());
  return gate == nullptr || gate->RunsCommands(turn);
}

// No shortcut for "": workers::CheckAccount lets it pass before asking.
base::Status Worker::CheckAccount(const std::string& account) {
  if (auto* c = dynamic_cast<workers::AccountChecker*>(opts_.adapter.get())) return c->CheckAccount(account);
  return base::Fail(base::Error(workers::OnlyOneAccount(Name(), account)));
}

bool Worker::UsageSupported() { return dynamic_cast<UsageReader*>(opts_.adapter.get()) != nullptr; }

base::Result<workers::Usage> Worker::Usage(const base::Context& ctx) {
  if (auto* u = dynamic_cast<UsageReader*>(opts_.adapter.get())) return u->Usage(ctx);
  return base::Fail(workers::ErrUsageUnavailable());
}

base::Result<workers::Usage> Worker::AccountUsage(const base::Context& ctx, const std::string& account) {
  if (auto* u = dynamic_cast<AccountUsageReader*>(opts_.adapter.get())) return u->AccountUsage(ctx, account);
  if (account.empty()) return Usage(ctx);
  return base::Fail(workers::ErrUsageUnavailable());
}

std::string Worker::SessionTitle(const std::string& job_id) {
  auto* titler = dynamic_cast<SessionTitler*>(opts_.adapter.get());
  if (titler == nullptr) return "";
  auto id = opts_.sessions->Get(Name(), job_id);
  return id ? titler->SessionTitle(*id) : "";
}

std::string Worker::CLIVersion(const base::Context& ctx) {
  return workers::ParseCLIVersion(Version(ctx, opts_.adapter->Binary()));
}

workers::CLIUpdater::UpdateResult Worker::UpdateCLI(const base::Context& ctx) {
  base::ProcessSpec spec;
  spec.argv.push_back(opts_.adapter->Binary());
  if (auto* u = dynamic_cast<Updater*>(opts_.adapter.get())) {
    for (auto& arg : u->UpdateArgs()) spec.argv.push_back(std::move(arg));
  } else {
    spec.argv.push_back("update");
  }
  spec.merge_stderr = true;
  spec.timeout = kUpdateLimit;
  auto r = base::RunProcess(ctx, spec);
  if (!r) return {"", base::Fail(r.error())};
  UpdateResult out{std::string(base::TrimSpace(r->stdout_data)), base::Ok()};
  if (r->canceled) {
    out.status = ctx.IsDone() ? ctx.Err() : base::Status(base::Failf("update {}: canceled", Name()));
  } else if (r->timed_out) {
    out.status = base::Failf("update {}: timed out after {}", Name(), base::FormatDuration(kUpdateLimit));
  } else if (!r->Success()) {
    out.status = base::Failf("update {}: {}", Name(), r->StatusText());
  }
  return out;
}

}  // namespace vorn::cliworker
