// GitHub through the gh program: the forge that opens, reads, readies,
// drafts, closes and merges a job branch's pull request, posts commit
// statuses and reads the logs of failed workflow runs; the runner of gh
// itself; and the texts made from gh's answers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/gitx/gitx.h"
#include "internal/runner/publish/interfaces.h"
#include "internal/runner/publish/records.h"

namespace vorn::publish {

// How long one gh command may run: a gh stalled on a dead connection must
// not hold a job's actor (or the idle sweep) until the runner stops.
inline constexpr base::Duration kGHLimit = std::chrono::minutes(2);

// Runs gh with args in dir, as the GitHub account bound to the folder's
// project when there is one, and returns standard output and standard error
// together, trimmed. Failures read "gh <first two args>: <first output
// line>", "gh <first two args>: timed out after <limit>" (recognisable as
// base::DeadlineExceeded), or name why gh could not start.
base::Result<std::string> GH(const base::Context& ctx, const std::string& dir, const gitx::Args& args,
                             base::Duration limit = kGHLimit);

// The owner sentence for a gh failure's text: gh missing (with the way to
// install it on this system), not signed in, repository not found, request
// refused; else the text unchanged.
std::string ExplainGH(std::string_view text);

// White space collapsed and trimmed, cut to 140 code points ("…" ending a
// cut text): what a commit status's description may hold.
std::string StatusDescription(std::string_view text);

// The last limit bytes of text starting on a whole line, after a
// "[… earlier output cut …]" line; text unchanged when it fits.
std::string TailBytes(std::string_view text, size_t limit);

// ErrNoPullRequest for gh's "no pull requests found"; anything else unchanged.
base::Status NoPR(base::Status status);

// One entry of a pull request's check roll-up: a check run or a commit
// status, in gh's one shape.
struct Check {
  std::string name;
  std::string context;
  std::string workflowName;
  std::string status;
  std::string conclusion;
  std::string state;
  std::string detailsUrl;
  std::string targetUrl;
};
VORN_RECORD(Check, ALWAYS(name), ALWAYS(context), ALWAYS(workflowName), ALWAYS(status), ALWAYS(conclusion),
            ALWAYS(state), ALWAYS(detailsUrl), ALWAYS(targetUrl));

// The roll-up of checks into one CI word ("failing", "pending", "passing" or
// "") and the failing checks in order. Cancelled and skipped checks count for
// nothing.
std::pair<std::string, std::vector<FailedCheck>> CIOf(const std::vector<Check>& checks);

// gh pr view's JSON as a PRStatus; ErrBadPRView when it cannot be read.
base::Result<PRStatus> ParsePRView(std::string_view text);

// Whether text is the address of a page on host: "https://", the host's
// domain (any letter case, no port or user), then a path, with no blank,
// quote, angle bracket or control character anywhere.
bool IsRequestURL(std::string_view text, const Host& host);

// Whether gh would read selector as a pull request number rather than a
// branch ("123", "#123").
bool NumericSelector(std::string_view selector);

// The GitHub forge. Stateless.
class GitHub final : public Forge {
 public:
  base::Status Close(const base::Context& ctx, const Target& t) const override;
  std::string Explain(const std::string& text) const override { return ExplainGH(text); }
  base::Result<std::string> FailedLogs(const base::Context& ctx, const Target& t,
                                       const std::vector<FailedCheck>& failed) const override;
  base::Status Merge(const base::Context& ctx, const Target& t, const std::string& style) const override;
  base::Result<OpenedRequest> OpenRequest(const base::Context& ctx, const Target& t, const std::string& base,
                                          const std::string& title, const std::string& body) const override;
  base::Status PostStatus(const base::Context& ctx, const Target& t, const std::string& commit,
                          const std::string& state, const std::string& context,
                          const std::string& description) const override;
  base::Status SetDraft(const base::Context& ctx, const Target& t, bool draft) const override;
  base::Result<publish::PRStatus> Status(const base::Context& ctx, const Target& t) const override;
  base::Status Usable() const override;
};

}  // namespace vorn::publish
