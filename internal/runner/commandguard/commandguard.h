// The signed-command guard: refuses replays of signed job commands on a
// paired machine.
//
// Sealing proves where a command comes from, not that it is new. The guard
// remembers, per job, the ids and issue times of the signed commands the
// machine accepted and the highest prompt policy version among them, and
// judges each new signed command as fresh, seen, expired or old-policy.
//
// Memories are kept on disk, one file per job in the command-guard folder
// ("<job id>.json", the compact JSON {"seen":{id: unix ms},"policy":n}),
// written whole through a temporary file and a rename before the memory in
// RAM changes, so a restart never forgets an accepted command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"

namespace vorn::commandguard {

// One signed command as the relay session hands it over.
struct Command {
  std::string id;         // the command's message id
  std::string kind;       // its command kind
  base::Time issued_at;   // as signed (Unix milliseconds on the wire)
  int64_t policy_version = 0;
};

enum class Verdict { kFresh = 0, kSeen = 1, kExpired = 2, kOldPolicy = 3 };
// "fresh", "seen", "expired", "old-policy".
std::string_view String(Verdict v);

// What is remembered of one job.
struct Memory {
  std::map<std::string, int64_t> seen;  // command id -> issue time, Unix ms
  int64_t policy = 0;                   // highest policy version accepted
  bool operator==(const Memory&) const = default;
};
VORN_RECORD(Memory, ALWAYS(seen), ALWAYS(policy));

// A "message" is accepted up to 84 hours after it was issued, any other kind
// up to 12.5 hours; an issue time up to 12 hours ahead is accepted. Ids are
// kept 96 hours, longer than any window, so an id is never forgotten while
// its command could still be accepted.
inline constexpr base::Duration kMessageWindow = std::chrono::hours(84);
inline constexpr base::Duration kCommandWindow = std::chrono::minutes(12 * 60 + 30);
inline constexpr base::Duration kFutureSkew = std::chrono::hours(12);
inline constexpr base::Duration kRetention = std::chrono::hours(96);
base::Duration WindowOf(std::string_view kind);

// Judges command against memory: seen (even when it has since expired), then
// expired (outside its window or too far ahead), then old-policy (below the
// remembered policy), else fresh.
Verdict Decide(const Memory& memory, base::Time now, const Command& command);
// A new memory: the ids issued at most 96 hours before now, plus command's;
// the policy the larger of both.
Memory Remember(const Memory& memory, base::Time now, const Command& command);
// Whether any remembered id was issued within the last 96 hours.
bool AnyWithin(const Memory& memory, base::Time now);

class Guard {
 public:
  // Loads every guard file of dir (created 0700 when missing); files of jobs
  // quiet for more than 96 hours are deleted. A file that does not decode
  // fails with "command guard: <path> is unreadable; remove it to accept
  // this job's commands again". An empty dir keeps memories in RAM only.
  static base::Result<std::unique_ptr<Guard>> Open(const std::string& dir, base::Time now);

  // Judges a command without changing anything.
  Verdict Check(std::string_view job_id, const Command& command, base::Time now) const;
  // Records an accepted command, on disk first. A malformed job id or an
  // empty command id fails with "command guard: bad command %q for job %q";
  // a failed write leaves the memory as it was.
  base::Status Remember(std::string_view job_id, const Command& command, base::Time now);

 private:
  explicit Guard(std::string dir) : dir_(std::move(dir)) {}

  const std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, Memory, std::less<>> jobs_;  // guarded by mu_
};

}  // namespace vorn::commandguard
