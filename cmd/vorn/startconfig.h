// What `vorn start` reads before anything starts: its flags and the home
// folder the owner named.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/vorn/dispatch.h"
#include "internal/base/error.h"

namespace vorn::cmd {

inline constexpr std::string_view kStartUsage = "vorn start [--log-format text|json]";

struct StartConfig {
  std::string log_format = "text";  // "text" or "json"
  std::string home;                 // QUORVANE_HOME at start; only validated
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> LookupProcessEnv(std::string_view name);

// Defines the flags of `vorn start` on flags, bound to config's fields.
void DefineStartFlags(base::FlagSet& flags, StartConfig& config);

// Parses the flags; a bad flag, a help request and a leftover argument are
// errors, and nothing is printed.
base::Result<StartConfig> ReadStartConfig(Args args, const EnvLookup& env);
// Every problem of the configuration, one message per line.
base::Status ValidateStartConfig(const StartConfig& config);
// ReadStartConfig, then ValidateStartConfig.
base::Result<StartConfig> LoadStartConfig(Args args, const EnvLookup& env);

}  // namespace vorn::cmd
