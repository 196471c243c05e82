// The project's base branch as publishing and the agent's project note see
// it: commits of the owner's local base that origin lacks (held for the
// owner's choice before a push), and the state of the trunk against a job's
// worktree.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/runner/publish/records.h"

namespace vorn::publish {

// How long reading the base status may spend fetching the trunk.
inline constexpr base::Duration kBaseFetchLimit = std::chrono::seconds(10);

struct BaseStatus {
  std::string branch;     // the worktree's branch; "" when unreadable
  std::string trunk;      // the trunk's name
  std::string trunk_ref;  // "origin/<trunk>" when that exists, else the trunk
  std::string commit;     // abbreviated id of the trunk's last commit
  std::string subject;    // its subject
  base::Time at;          // its committer time; zero when unreadable
  int64_t behind = 0;     // trunk commits HEAD lacks
  int64_t ahead = 0;      // HEAD commits the trunk lacks
  bool fetched = false;   // the trunk was fetched from origin just now
};

// The fork point of dir's HEAD from the local base, and how many commits of
// the local base up to it origin's base lacks (0 when that cannot be
// counted). Fetches the base from origin first.
struct Unpushed {
  std::string fork_point;
  int64_t count = 0;
};
base::Result<Unpushed> UnpushedBase(const base::Context& ctx, const std::string& dir, const std::string& base);

// Settles local base commits before a push: how many ride along with the
// pull request, or a held note (beginning kHeldPrefix) when the owner must
// choose first. With base_ahead "push" the base is pushed up to the fork
// point first.
struct Settled {
  int64_t included = 0;
  std::string held;
};
base::Result<Settled> SettleBaseAhead(const base::Context& ctx, const std::string& base, const Request& req);

// Whether the fork point is already in the pushed job branch.
bool AlreadyCarried(const base::Context& ctx, const std::string& fork_point, const Request& req);
// Pushes the local base up to the fork point only; the error names why
// origin refused and offers the other choice.
base::Status PushBase(const base::Context& ctx, const std::string& base, const std::string& fork_point,
                      const Request& req);
// Why a push was refused, in a few words, from git's output.
std::string PushRefusal(std::string_view output);
// The held note for count local base commits.
std::string HeldNote(const std::string& base, int64_t count);

// The trunk's state against the worktree (fetching it for at most 10 s).
base::Result<BaseStatus> ReadBaseStatus(const base::Context& ctx, const std::string& checkout,
                                        const std::string& worktree, const std::string& configured_base);
// The configured base, else origin's HEAD branch, else the checked-out one.
base::Result<std::string> Trunk(const base::Context& ctx, const std::string& dir, const std::string& configured);
// "origin/<trunk>" when origin exists and has that branch, else the trunk.
std::string TrunkRef(const base::Context& ctx, const std::string& dir, const std::string& trunk,
                     const std::string& origin_url);
// origin's address, or "" when there is none.
std::string OriginURL(const base::Context& ctx, const std::string& dir);

}  // namespace vorn::publish
