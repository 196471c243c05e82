/*
 * Asks Cursor's web service how much of the plan is used and turns the answer into one usage
 * window. FetchUsage checks the address, obtains an access token, makes a session cookie from it
 * and sends a single request; a 200 answer goes to ParseUsageSummary, which relies on PlanPercent
 * for the figure. Each failure comes back as a short fixed text, with at most the HTTP status
 * added, and a refused login is marked apart from the rest.
 */
#include "internal/workers/cursor/usage.h"

#include "internal/base/http.h"
#include "internal/base/record.h"
#include "internal/base/strings.h"
#include "internal/workers/failure.h"

namespace vorn::cursor {

VORN_RECORD(PlanUsage, ALWAYS(used), ALWAYS(limit), ALWAYS(totalPercentUsed), ALWAYS(autoPercentUsed),
            ALWAYS(apiPercentUsed));

namespace {

struct IndividualUsage {
  // Optional at both levels, so an answer without a plan still decodes and ends in the "no plan
  // usage" error instead of the "unexpected response" one.
  std::optional<PlanUsage> plan;
};
VORN_RECORD(IndividualUsage, ALWAYS(plan));

struct UsageSummary {
  std::string billingCycleStart;
  std::string billingCycleEnd;
  std::string membershipType;
  std::optional<IndividualUsage> individualUsage;
};
VORN_RECORD(UsageSummary, ALWAYS(billingCycleStart), ALWAYS(billingCycleEnd), ALWAYS(membershipType),
            ALWAYS(individualUsage));

base::Error NeedsLogin(std::string text) { return workers::NeedsLogin(base::Error(std::move(text))); }

// A session cookie may travel in the clear only to this machine (the local
// stand-ins of tests and development).
base::Status CheckAddress(const std::string& web_url) {
  if (web_url.starts_with("https://")) return base::Ok();
  if (web_url.starts_with("http://") && base::IsLoopbackHost(base::HttpHost(web_url))) return base::Ok();
  return base::Failf("Cursor's usage address must be an https address");
}

}  // namespace

std::optional<double> PlanPercent(const PlanUsage& p) {
  if (p.totalPercentUsed) return *p.totalPercentUsed;
  // With auto at 10 and api at 30 this gives 20, a plain mean without weights.
  if (p.autoPercentUsed && p.apiPercentUsed) return (*p.autoPercentUsed + *p.apiPercentUsed) / 2;
  if (p.apiPercentUsed) return *p.apiPercentUsed;
  if (p.autoPercentUsed) return *p.autoPercentUsed;
  // The check on limit avoids a division by zero. 5 used of 20 gives 25; use beyond the limit is
  // not capped, so 30 of 20 gives 150.
  if (p.used && p.limit && *p.limit > 0) return *p.used / *p.limit * 100;
  return std::nullopt;
}

base::Result<workers::Usage> ParseUsageSummary(std::string_view body) {
  auto summary = base::FromJSON<UsageSummary>(body);
  if (!summary) return base::Failf("Cursor returned an unexpected usage response");
  std::optional<double> percent;
  if (summary->individualUsage && summary->individualUsage->plan) {
    percent = PlanPercent(*summary->individualUsage->plan);
  }
  if (!percent) return base::Failf("Cursor reported no plan usage for this account");
  workers::UsageWindow window{.label = "Billing cycle", .used_percent = *percent};
  auto start = base::ParseRFC3339(summary->billingCycleStart);
  auto end = base::ParseRFC3339(summary->billingCycleEnd);
  // The dates are extras: if the end cannot be parsed, the percentage is still returned, without a
  // reset time.
  if (end) {
    window.resets_at = end->UTC();
    // The length is set only for a positive span; a cycle of 30 days gives 43200 minutes.
    if (start && end->After(*start)) {
      window.window_minutes = std::chrono::duration_cast<std::chrono::minutes>(end->Sub(*start)).count();
    }
  }
  return workers::Usage{.plan = summary->membershipType, .windows = {window}};
}

base::Result<workers::Usage> FetchUsage(const base::Context& ctx, const UsageSource& source) {
  const std::string base_url = base::TrimTrailingSlashes(source.web_url);
  // Comes before the token is fetched, so a refused address ends the call before any cookie
  // exists.
  VORN_RETURN_IF_ERROR(CheckAddress(base_url));
  VORN_ASSIGN_OR_RETURN(std::string token, AccessToken(ctx, source.login));
  VORN_ASSIGN_OR_RETURN(std::string cookie, SessionCookie(token, source.clock->Now()));

  // The limit covers the request alone; obtaining the token above runs under the caller's ctx.
  auto [limited, cancel] = base::WithTimeout(ctx, kUsageLimit);
  base::HttpRequest req{.url = base_url + std::string(kUsagePath)};
  req.Header("Cookie", std::string(kSessionCookieName) + "=" + cookie).Header("Accept", "application/json");
  const base::HttpClient client({.max_body = kMaxUsageBody});
  auto resp = client.Do(limited, req);
  cancel();
  // The transport error names the address, never the cookie; it is still
  // dropped, as the caller shows this text to the owner.
  if (!resp) return base::Failf("could not reach Cursor for usage");
  switch (resp->status) {
    case 200:
      return ParseUsageSummary(resp->body);
    case 401:
    // Both statuses become a needs-login error, while the other failures stay plain errors that do
    // not ask for a new sign-in.
    case 403:
      return base::Fail(NeedsLogin("Cursor refused this login; sign in again"));
    case 429:
      return base::Failf("Cursor rate-limited the usage check; trying again later");
    default:
      return base::Failf("Cursor usage check failed (HTTP {})", resp->status);
  }
}

}  // namespace vorn::cursor
