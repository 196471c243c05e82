// The signed-in user's plan usage, asked of the vendor's web usage-summary
// endpoint with a session cookie made from the Cursor login.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/workers/cursor/credentials.h"
#include "internal/workers/turn.h"

namespace vorn::cursor {

// The vendor's web address the usage summary is asked of.
inline constexpr std::string_view kDefaultWebURL = "https://cursor.com";
inline constexpr std::string_view kUsagePath = "/api/usage-summary";
inline constexpr std::string_view kSessionCookieName = "WorkosCursorSessionToken";
// The time one usage request may take, and the most of its answer read.
inline constexpr auto kUsageLimit = std::chrono::seconds(20);
inline constexpr size_t kMaxUsageBody = 1 << 20;

// The percentages and amounts of a plan; each may be absent.
struct PlanUsage {
  std::optional<double> used;
  std::optional<double> limit;
  std::optional<double> totalPercentUsed;
  std::optional<double> autoPercentUsed;
  std::optional<double> apiPercentUsed;
};

// The plan's share used: the total when given, else the mean of the auto
// and API shares, else either of them, else used/limit when the limit is
// positive; nullopt when none applies.
std::optional<double> PlanPercent(const PlanUsage& plan);

// The usage summary as one "Billing cycle" window of the plan.
base::Result<workers::Usage> ParseUsageSummary(std::string_view body);

struct UsageSource {
  // Scheme and host (and port) of the vendor's web site, without a path.
  std::string web_url = std::string(kDefaultWebURL);
  LoginPlaces login;
  const base::Clock* clock = &base::SystemClock();
};

// Reads the login, builds the cookie and asks the usage summary (within
// kUsageLimit of ctx). Login errors come back unchanged and no request is
// sent; refusals of the login ask for a fresh sign-in. The cookie is only
// sent over https, or over plain http to this machine.
base::Result<workers::Usage> FetchUsage(const base::Context& ctx, const UsageSource& source);

}  // namespace vorn::cursor
