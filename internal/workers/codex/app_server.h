// Exchanges with Codex's app-server mode: a short-lived child speaking
// newline-delimited JSON-RPC on its standard input and output, ended (killed)
// as soon as the answer is in. Two exchanges use it: copying a conversation
// ("thread/fork") and reading the account's rate limits
// ("account/rateLimits/read").
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/workers/turn.h"

namespace vorn::codex {

inline constexpr std::chrono::seconds kForkLimit{60};
inline constexpr std::chrono::seconds kUsageLimit{20};
// Longest answer line read by each exchange.
inline constexpr size_t kForkMaxLine = 16 * 1024 * 1024;
inline constexpr size_t kUsageMaxLine = 4 * 1024 * 1024;

// The copy exchange's three messages, one JSON line each: "initialize"
// (id 1), "initialized" and "thread/fork" (id 2) of thread_id.
std::string ForkRequests(const std::string& thread_id);

// The fork answer in a line of output: nullopt for lines that do not decode
// or answer another id; else the new id or the answer's error.
std::optional<base::Result<std::string>> ParseForkReply(std::string_view line);

// The plan and the windows of an "account/rateLimits/read" result: the main
// limit's windows unlabelled first, then those of the other limits by
// ascending id, each labelled with the limit's name (or id).
base::Result<workers::Usage> ParseRateLimits(std::string_view result);

// Where and how the app-server child runs.
struct AppServerCommand {
  std::vector<std::string> argv;
  std::string dir;  // empty: the runner's own working folder
  // The child's whole environment; nullopt inherits the runner's.
  std::optional<std::vector<std::string>> env;
};

// Starts the command, writes the fork requests and returns the copy's id.
// The exchange ends at kForkLimit, or sooner with ctx.
base::Result<std::string> ForkThread(const base::Context& ctx, const AppServerCommand& command,
                                     const std::string& thread_id);

// Starts the command and reads the account's plan usage; the exchange ends
// at kUsageLimit, or sooner with ctx.
base::Result<workers::Usage> ReadRateLimits(const base::Context& ctx, const AppServerCommand& command);

}  // namespace vorn::codex
