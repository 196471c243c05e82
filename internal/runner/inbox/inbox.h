// The durable command inbox: every follow-up command the relay delivers is
// stored on disk before it runs and stays there until the job engine has
// carried it out, so a resent command never runs twice and a stored one is
// not lost by a crash or a restart.
//
// Layout under the inbox folder: one folder per job (named by the job id),
// holding one "%020d.json" file per pending command (base::OrderName;
// {"frame", "received_at"})
// and done.json, the ids of the newest carried-out commands (at most 500).
// Every file is written through "." + name + ".tmp", flushed and renamed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/protocol/job.h"

namespace vorn::inbox {

// What Accept made of a command.
enum class Decision {
  kNew = 0,               // stored now; run it
  kDuplicatePending = 1,  // already stored and not yet done
  kDuplicateDone = 2,     // already carried out
};
// "new", "duplicate-pending", "duplicate-done".
std::string_view String(Decision d);

// One pending command.
struct Entry {
  protocol::JobCommandFrame frame;
  base::Time received_at;
  std::string name;   // the file name; not stored in the file
  int64_t order = 0;  // the number in the file name; not stored in the file
};
VORN_RECORD(Entry, ALWAYS(frame), ALWAYS(received_at));

inline constexpr size_t kDoneLimit = 500;

class Inbox {
 public:
  // Opens (creating) the inbox folder and loads every job folder: entries
  // already done are deleted, unreadable ones are deleted, and a job with
  // nothing pending whose done.json is more than 7 days older than now is
  // removed. Later orders are above every stored one, whatever the clock.
  static base::Result<std::unique_ptr<Inbox>> Open(const std::string& dir, base::Time now);

  // Stores frame as a new pending command unless its id is pending or done
  // for its job. The error leaves nothing of the command behind.
  base::Result<Decision> Accept(const protocol::JobCommandFrame& frame, base::Time received_at);

  // Records command_id as carried out and deletes its file. An unknown job
  // or an id that is not pending changes nothing.
  base::Status Done(std::string_view job_id, std::string_view command_id);

  // Every pending command of every job, oldest order first.
  std::vector<Entry> Pending() const;

 private:
  struct JobInbox {
    std::vector<Entry> pending;
    std::vector<std::string> done;
  };

  explicit Inbox(std::string dir, int64_t last) : dir_(std::move(dir)), last_(last) {}
  // Loads one job folder; false when it was removed as expired.
  base::Result<bool> LoadJob(const std::string& job_id, base::Time now);

  const std::string dir_;
  mutable std::mutex mu_;
  int64_t last_;
  std::map<std::string, JobInbox, std::less<>> jobs_;
};

// The decision for id given the job's pending and done ids.
Decision Classify(std::span<const std::string> pending_ids, std::span<const std::string> done_ids,
                  std::string_view id);
// done with id appended (when not already there), keeping the last limit ids.
std::vector<std::string> Remember(std::span<const std::string> done, std::string_view id, size_t limit);
// Splits loaded entries into those still pending and those already done.
struct Replayed {
  std::vector<Entry> pending;
  std::vector<Entry> done;
};
Replayed Replay(std::vector<Entry> entries, std::span<const std::string> done_ids);

// Whether id may name a job folder: ^job_[a-z0-9]{1,64}$.
bool ValidJobID(std::string_view id);

// Writes bytes to dir/name crash-safely: a temporary "." + name + ".tmp",
// flushed to stable storage, renamed over the name, then the folder flushed
// (a failure of that last flush is ignored).
base::Status WriteDurable(const std::string& dir, const std::string& name, std::string_view bytes);

}  // namespace vorn::inbox
