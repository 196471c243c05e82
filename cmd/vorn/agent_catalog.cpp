// The agent catalog: what the console shows of each registered agent.
#include <utility>

#include "cmd/vorn/workers.h"
#include "internal/workers/failure.h"

namespace vorn::cmd {
namespace {

// Each optional ability is found with a dynamic_cast, so a worker that lacks one simply leaves
// those fields at their initial values. A null worker skips them all and yields the name, an empty
// model list and the project accounts from the config.
protocol::Agent Describe(const base::Context& ctx, const std::string& name, workers::Worker* worker,
                         const localconfig::Config& config, const Nudge& nudge,
                         const std::function<base::Time()>& now) {
  protocol::Agent a{.name = name, .models = std::vector<std::string>{}};
  if (worker != nullptr) {
    if (auto* models = dynamic_cast<workers::ModelCatalog*>(worker)) {
      workers::ModelList list = models->Models(ctx);
      a.models = std::move(list.models);
      a.default_model = std::move(list.default_model);
    }
    if (auto* updater = dynamic_cast<workers::CLIUpdater*>(worker)) a.version = updater->CLIVersion(ctx);
    if (auto* newer = dynamic_cast<workers::NewerModelReporter*>(worker)) {
      workers::NewerModels n = newer->NewerModels(ctx);
      a.newer_version = std::move(n.version);
      a.newer_models = std::move(n.models);
      // The check of nudge matters: calling an empty std::function throws std::bad_function_call.
      if (!a.newer_version.empty() && nudge) nudge(name);
    }
    // Read before the accounts, because AccountUsage hands this reading on to the unnamed account.
    a.usage = ReadUsage(ctx, *worker, config.UsageEnabled(name), now);
    if (auto* lister = dynamic_cast<workers::AccountLister*>(worker)) {
      a.accounts = lister->Accounts(ctx);
      AccountUsage(ctx, *worker, a.accounts, a.usage, now);
    }
  }
  // Comes from the config alone, so it is filled in even without a worker.
  if (auto bound = config.ProjectAgentAccounts(name)) a.project_accounts = std::move(*bound);
  return a;
}

}  // namespace

std::vector<protocol::Agent> AgentCatalog(const base::Context& ctx, const workers::Registry& registry,
                                          const std::string& config_path, const Nudge& nudge,
                                          const std::function<base::Time()>& now) {
  // A config that cannot be loaded does not fail the catalog; the defaults stand in for it.
  auto loaded = localconfig::Load(config_path);
  const localconfig::Config config = loaded ? *std::move(loaded) : localconfig::Default();
  std::vector<protocol::Agent> agents;
  for (const std::string& name : registry.Names()) {
    // A worker replaced since Names keeps only its name (and bindings).
    std::shared_ptr<workers::Worker> worker = registry.Get(name);
    // The local shared_ptr keeps the worker alive while Describe uses the raw pointer, even if the
    // registry replaces it meanwhile.
    agents.push_back(Describe(ctx, name, worker.get(), config, nudge, now));
  }
  return agents;
}

// Nullopt means the worker cannot report usage; off means it could but the config switched it off;
// anything else is a reading, which may carry an error.
std::optional<protocol::AgentUsage> ReadUsage(const base::Context& ctx, workers::Worker& worker, bool on,
                                              const std::function<base::Time()>& now) {
  auto* reporter = dynamic_cast<workers::UsageReporter*>(&worker);
  if (reporter == nullptr || !reporter->UsageSupported()) return std::nullopt;
  // Answered before Usage is called, so an agent that is switched off is not queried.
  if (!on) return protocol::AgentUsage{.off = true, .windows = std::vector<protocol::UsageWindow>{}};
  return ToProtocolUsage(reporter->Usage(ctx), now());
}

// Fills the accounts in place, using the reading already made for the agent. Without that reading,
// or when it is off, the accounts stay untouched.
void AccountUsage(const base::Context& ctx, workers::Worker& worker, std::vector<protocol::AgentAccount>& accounts,
                  const std::optional<protocol::AgentUsage>& agent_usage,
                  const std::function<base::Time()>& now) {
  auto* reporter = dynamic_cast<workers::AccountUsageReporter*>(&worker);
  if (reporter == nullptr || !agent_usage || agent_usage->off) return;
  for (protocol::AgentAccount& account : accounts) {
    if (!account.logged_in) continue;
    // The unnamed account shares the agent's own reading, its error included, and costs no second
    // query.
    if (account.name.empty()) {
      account.usage = agent_usage;
      continue;
    }
    base::Result<workers::Usage> usage = reporter->AccountUsage(ctx, account.name);
    // Unavailable usage leaves the account without a reading, while other errors, such as a needed
    // login, are passed on for display.
    if (!usage && base::Is(usage.error(), workers::ErrUsageUnavailable())) continue;
    account.usage = ToProtocolUsage(usage, now());
  }
}

// A failed reading becomes a value with error and needs_login set, no windows and no fetch time,
// so one failing agent does not break the catalog.
protocol::AgentUsage ToProtocolUsage(const base::Result<workers::Usage>& usage, base::Time now) {
  protocol::AgentUsage out{.windows = std::vector<protocol::UsageWindow>{}};
  if (!usage) {
    out.error = usage.error().Message();
    out.needs_login = base::Is(usage.error(), workers::ErrNeedsLogin());
    return out;
  }
  out.plan = usage->plan;
  out.fetched_at = now.UTC();
  for (const workers::UsageWindow& w : usage->windows) {
    protocol::UsageWindow pw{.label = w.label, .used_percent = w.used_percent, .window_minutes = w.window_minutes};
    // A zero time means no known reset, so the field stays unset instead of carrying the zero
    // date.
    if (!w.resets_at.IsZero()) pw.resets_at = w.resets_at;
    out.windows->push_back(std::move(pw));
  }
  return out;
}

}  // namespace vorn::cmd
