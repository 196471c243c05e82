// The holder of the readiness report: the latest result of the machine's
// readiness checks, which the relay connection mirrors to the console. How
// the checks run is given from outside.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/snapshots.h"

namespace vorn::readiness {

// Runs the readiness checks.
using Check = std::function<protocol::Readiness(const base::Context&)>;

class Service {
 public:
  // notify is called after every run (the connection's mirror compares
  // reports itself and sends only real changes).
  Service(Check check, std::function<void()> notify);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the checks (outside the lock), stores the report, then notifies.
  void RunNow(const base::Context& ctx);
  // The latest report; absent before the first run.
  std::optional<protocol::Readiness> Get() const;
  // Runs the checks at once and then every interval until ctx ends; returns
  // no error.
  base::Status Run(const base::Context& ctx, base::Duration interval = kInterval);

  static constexpr base::Duration kInterval = std::chrono::minutes(10);

 private:
  Check check_;
  std::function<void()> notify_;
  mutable std::shared_mutex mu_;
  std::optional<protocol::Readiness> latest_;
};

}  // namespace vorn::readiness
