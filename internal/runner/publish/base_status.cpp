/*
 * Compares a local base branch and the trunk with origin by running git. Before a push,
 * SettleBaseAhead takes the fork point and count from UnpushedBase and decides between going on,
 * including the local commits and holding with a note. ReadBaseStatus resolves the trunk's name,
 * fetches it for a limited time, then picks the ref to compare with and fills a record from it.
 * Where only a detail cannot be read, a default stays in place instead of an error.
 */
#include "internal/runner/publish/base_status.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/gitx/gitx.h"
#include "internal/gitx/repofiles.h"

namespace vorn::publish {
namespace {

// True only when the whole text is a number. For "3x" it returns false although out already holds
// 3, so callers must not use out after a failure.
bool ParseCount(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Yields at least one element, even for empty text, so PushRefusal may call front() on the result.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

base::Result<Unpushed> UnpushedBase(const base::Context& ctx, const std::string& dir, const std::string& base) {
  // Fetching first matters because the count below reads origin/<base>, which would otherwise be
  // as old as the last fetch.
  if (auto st = gitx::Run(ctx, dir, {"fetch", "-q", "origin", base}); !st) {
    return base::Fail(base::Wrap(st.error(), "fetch origin/{}", base));
  }
  VORN_ASSIGN_OR_RETURN(std::string fork, gitx::Run(ctx, dir, {"merge-base", base, "HEAD"}));
  Unpushed u{fork, 0};
  // Counts what the fork point reaches and origin's base does not. If the local base has the
  // unpushed commits A and then B, and HEAD forked at A, the count is 1.
  auto count = gitx::Run(ctx, dir, {"rev-list", "--count", "origin/" + base + ".." + fork});
  // A failed parse may have stored part of a number, hence the reset. A failed command leaves the
  // initial 0, so SettleBaseAhead goes on as if nothing were ahead.
  if (count && !ParseCount(*count, u.count)) u.count = 0;
  return u;
}

std::string HeldNote(const std::string& base, int64_t count) {
  return fmt::format(
      "{}{} has {} commit(s) that are not on origin/{} yet, so the pull request would include them. Choose in the "
      "chat: open the pull request with them, or push {} first",
      kHeldPrefix, base, count, base, base);
}

base::Result<Settled> SettleBaseAhead(const base::Context& ctx, const std::string& base, const Request& req) {
  VORN_ASSIGN_OR_RETURN(Unpushed u, UnpushedBase(ctx, req.worktree_dir, base));
  if (u.count == 0) return Settled{};
  if (req.base_ahead == "push") {
    // After a successful push origin holds the fork point, so nothing is left to include; a
    // refused push ends the settling with its error.
    VORN_RETURN_IF_ERROR(PushBase(ctx, base, u.fork_point, req));
    return Settled{};
  }
  if (req.base_ahead == "include") return Settled{u.count, ""};
  // Reached when the request makes neither choice. If the pushed job branch already contains the
  // fork point, holding now would not keep those commits out.
  if (AlreadyCarried(ctx, u.fork_point, req)) return Settled{};
  return Settled{0, HeldNote(base, u.count)};
}

bool AlreadyCarried(const base::Context& ctx, const std::string& fork_point, const Request& req) {
  std::string tracking = fmt::format("refs/remotes/{}/{}", req.PushRemote(), req.branch);
  // Git answers --is-ancestor by exit status, so success means yes. A failure, such as a tracking
  // ref that does not exist yet, counts as no.
  return gitx::Run(ctx, req.worktree_dir, {"merge-base", "--is-ancestor", fork_point, tracking}).has_value();
}

base::Status PushBase(const base::Context& ctx, const std::string& base, const std::string& fork_point,
                      const Request& req) {
  // Names the fork commit, not the local branch, so later base commits stay local. Without a
  // leading "+" the push is not forced, and origin refuses it if its base has diverged.
  auto st = gitx::Run(ctx, req.worktree_dir, {"push", "origin", fork_point + ":refs/heads/" + base});
  if (st) return base::Ok();
  std::string output = gitx::OutputOf(st.error());
  std::string reason = PushRefusal(!base::Blank(output) ? output : st.error().Message());
  return base::Failf(
      "could not push your local {} to origin: {}. You can open the pull request with those commits "
      "instead",
      base, reason);
}

std::string PushRefusal(std::string_view output) {
  std::string low = base::AsciiLower(output);
  // The order of these tests decides when several match: output with both "protected branch" and
  // "denied" is reported as a protected branch, not as a missing permission.
  if (base::ContainsAny(low, {"protected branch", "gh006", "gh013", "pre-receive hook declined"})) {
    return "the branch is protected there and takes changes only through pull requests";
  }
  if (base::ContainsAny(low, {"non-fast-forward", "fetch first"}))
    return "origin has commits your local branch lacks; pull it first";
  if (base::ContainsAny(low, {"permission", "403", "denied"})) return "this account may not push to it";
  auto lines = Lines(base::TrimSpace(output));
  // Searches from the end, so with "error: a" followed by "fatal: b" the second line is returned,
  // in its original letter case.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string l = base::AsciiLower(*it);
    if (base::ContainsAny(l, {"rejected", "error", "fatal"})) return std::string(base::TrimSpace(*it));
  }
  std::string first(base::TrimSpace(lines.front()));
  return first.empty() ? "origin refused the push" : first;
}

std::string OriginURL(const base::Context& ctx, const std::string& dir) {
  return gitx::CachedRemoteURL(ctx, dir, "origin");
}

// Read from the checkout's files where they settle it, else asked of git.
base::Result<std::string> Trunk(const base::Context& ctx, const std::string& dir, const std::string& configured) {
  if (!configured.empty()) return configured;
  auto origin_head = gitx::RemoteHeadBranch(dir, "origin");
  if (origin_head && !origin_head->empty()) return *origin_head;
  // Git is asked only when the files could not be read. A successful but empty answer skips this
  // and goes on to the checked-out branch.
  if (!origin_head) {
    if (auto head = gitx::Run(ctx, dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
        head && head->starts_with("origin/")) {
      return head->substr(7);
    }
  }
  if (auto head = gitx::HeadBranch(dir)) return *head;
  // On a detached HEAD git answers this with the word HEAD.
  return gitx::Run(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"});
}

std::string TrunkRef(const base::Context& ctx, const std::string& dir, const std::string& trunk,
                     const std::string& origin_url) {
  if (!origin_url.empty() &&
      gitx::Run(ctx, dir, {"rev-parse", "--verify", "-q", "refs/remotes/origin/" + trunk}).has_value()) {
    return "origin/" + trunk;
  }
  return trunk;
}

base::Result<BaseStatus> ReadBaseStatus(const base::Context& ctx, const std::string& checkout,
                                        const std::string& worktree, const std::string& configured_base) {
  BaseStatus s;
  VORN_ASSIGN_OR_RETURN(s.trunk, Trunk(ctx, checkout, configured_base));
  if (auto branch = gitx::Run(ctx, worktree, {"rev-parse", "--abbrev-ref", "HEAD"})) s.branch = *branch;
  std::string origin = OriginURL(ctx, checkout);
  if (!origin.empty()) {
    // The time limit covers the fetch alone; later commands run under ctx. When the fetch fails,
    // fetched stays false and the comparison uses the refs already there.
    auto [fetch_ctx, cancel] = base::WithTimeout(ctx, kBaseFetchLimit);
    s.fetched = gitx::Run(fetch_ctx, checkout, {"fetch", "-q", "origin", s.trunk}).has_value();
    cancel();
  }
  // Must follow the fetch, which can create the very origin/<trunk> ref looked up here.
  s.trunk_ref = TrunkRef(ctx, checkout, s.trunk, origin);

  auto log = gitx::Run(ctx, worktree, {"log", "-1", "--format=%h%x00%s%x00%cI", s.trunk_ref});
  if (!log) return base::Fail(log.error());
  if (auto parts = base::SplitNul(*log); parts.size() == 3) {
    s.commit = parts[0];
    s.subject = parts[1];
    if (auto at = base::ParseRFC3339(parts[2])) s.at = *at;
  }
  // With three dots the left number counts commits only on the trunk and the right one those only
  // on HEAD: "2", a tab and "5" mean 2 behind and 5 ahead.
  auto counts = gitx::Run(ctx, worktree, {"rev-list", "--left-right", "--count", s.trunk_ref + "...HEAD"});
  if (counts) {
    std::string_view c = *counts;
    size_t sep = c.find_first_of(" \t");
    int64_t behind = 0, ahead = 0;
    // Parsed into locals first, so the record gets both numbers or neither.
    if (sep != std::string_view::npos && ParseCount(c.substr(0, sep), behind) &&
        ParseCount(base::TrimSpace(c.substr(sep)), ahead)) {
      s.behind = behind;
      s.ahead = ahead;
    }
  }
  return s;
}

}  // namespace vorn::publish
