#include "internal/workers/worker.h"

#include <fmt/format.h>

namespace vorn::workers {

Capabilities CapabilitiesOf(Worker& worker) {
  if (auto* r = dynamic_cast<CapabilityReporter*>(&worker)) return r->Capabilities();
  Capabilities c;
  c.compact = dynamic_cast<Compactor*>(&worker) != nullptr;
  c.titles = dynamic_cast<Titler*>(&worker) != nullptr;
  c.models = dynamic_cast<ModelCatalog*>(&worker) != nullptr;
  auto* usage = dynamic_cast<UsageReporter*>(&worker);
  c.usage = usage != nullptr && usage->UsageSupported();
  return c;
}

Compactor* CompactorOf(Worker& worker) {
  auto* c = dynamic_cast<Compactor*>(&worker);
  return c != nullptr && CapabilitiesOf(worker).compact ? c : nullptr;
}

Titler* TitlerOf(Worker& worker) {
  auto* t = dynamic_cast<Titler*>(&worker);
  return t != nullptr && CapabilitiesOf(worker).titles ? t : nullptr;
}

std::string OnlyOneAccount(const std::string& name, const std::string& account) {
  return fmt::format("{} has only one account on this machine, so it cannot run as {}", name, account);
}

base::Status CheckAccount(Worker& worker, const std::string& account) {
  if (account.empty()) return base::Ok();
  if (auto* c = dynamic_cast<AccountChecker*>(&worker)) return c->CheckAccount(account);
  return base::Fail(base::Error(OnlyOneAccount(worker.Name(), account)));
}

bool RunsCommands(const Worker& worker, const Turn& turn) {
  const auto* gate = dynamic_cast<const CommandGate*>(&worker);
  return gate == nullptr || gate->RunsCommands(turn);
}

}  // namespace vorn::workers
