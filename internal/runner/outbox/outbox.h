// The durable event outbox: every job event waits here, one file each, from
// the moment the job engine produces it until the relay acknowledges it
// (Done) or refuses it (DeadLetter, which moves the file into the folder
// `dead`, pruned after 14 days). Pending hands the events out in the order
// they were stored.
//
// Files are named by an order number, "%020d.json" (base::OrderName): the
// clock in Unix nanoseconds or the last order plus one, whichever is greater,
// so names rise strictly across restarts even when the clock goes back.
// Writes go through "." + name + ".tmp" and a rename, without flushing to
// stable storage: Put lies on the path of every event.
//
// Stored entries are immutable and shared: Pending hands out the outbox's own
// entries, never copies of their payloads.
//
// The outbox also remembers, per job, the highest number it ever stored
// (LastSeq), settled events included, in the folder `last` (one file per
// job holding the number), written by SaveLastSeqs. A start compares it with
// the job's journal to send what only the journal holds. A record saved a
// little late only makes that start send an event twice, which the relay
// takes as it takes any event sent again after a restart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/base/wakeup.h"
#include "internal/protocol/events.h"

namespace vorn::outbox {

// One stored event. Pending hands these out; Done and DeadLetter take them
// back.
struct Entry {
  protocol::JobEvent event;
  std::string name;   // the file name
  int64_t order = 0;  // the number in the file name
};

// A stored entry as the outbox hands it out: shared with the outbox, never
// changed.
using SharedEntry = std::shared_ptr<const Entry>;

// How long a dead letter is kept, counted from when its event was stored.
inline constexpr base::Duration kDeadRetention = std::chrono::hours(24 * 14);
inline constexpr base::Duration kPruneInterval = std::chrono::hours(24);

struct PruneResult {
  int removed = 0;
  // Every failure, joined; ok when there were none.
  base::Status status;
};

class Outbox {
 public:
  // Opens (creating) the folder, loads every "*.json" file in name order
  // (deleting unreadable and malformed ones) and prunes old dead letters
  // once. clock must outlive the outbox.
  static base::Result<std::unique_ptr<Outbox>> Open(const std::string& dir,
                                                    const base::Clock& clock = base::SystemClock());

  // Stores event and wakes the pump. On failure nothing is indexed.
  base::Status Put(protocol::JobEvent event);
  // Every pending entry, smallest order first.
  std::vector<SharedEntry> Pending() const;
  // The first max pending entries, smallest order first: what a sender that
  // keeps a window of entries in flight reads, without touching the rest of
  // a long backlog.
  std::vector<SharedEntry> Pending(size_t max) const;
  // Deletes the entry's file and forgets it; a file already gone is fine.
  base::Status Done(const Entry& entry);
  // Moves the entry's file into `dead` under the same name and forgets it.
  base::Status DeadLetter(const Entry& entry);
  // The highest sequence number among job's pending events; 0 when none.
  int64_t MaxPendingSeq(std::string_view job_id) const;
  // Whether the job's event numbered seq is pending.
  bool HasPending(std::string_view job_id, int64_t seq) const;
  // The highest number the outbox stored for the job, pending or settled,
  // as far as its record goes; 0 when none is known.
  int64_t LastSeq(std::string_view job_id) const;
  // Whether the record of those numbers existed when the outbox was opened
  // (it does not before the first SaveLastSeqs).
  bool KnowsLastSeqs() const { return knew_last_; }
  // Raises the job's recorded number to seq (a start filling the record).
  void NoteLastSeq(std::string_view job_id, int64_t seq);
  // Writes the numbers that changed since the last save (making the record's
  // folder when missing); what could not be written is tried at the next.
  base::Status SaveLastSeqs();

  // The wake-up Put sends after each stored event.
  base::Wakeup& Wake() { return wake_; }

  // Deletes dead letters whose files are more than 14 days older than now.
  PruneResult PruneDead(base::Time now);
  // Prunes every 24 hours (the first time 24 hours from now) until ctx ends.
  base::Status KeepDeadPruned(const base::Context& ctx);

  const std::string& dir() const { return dir_; }

 private:
  Outbox(std::string dir, const base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}
  void AddLocked(SharedEntry entry);
  void ForgetLocked(const Entry& entry);
  // The saved record of a job's numbers covers an event before its file
  // goes: else a kill right after would leave the event only in the journal,
  // and the next start would send the relay an event it already has.
  void SaveLastSeqBeforeRemoving(const Entry& entry);
  void RaiseLocked(std::string_view job_id, int64_t seq);
  void LoadLastSeqs();
  base::Status SaveLastSeqsLocked();  // with save_mu_ held

  const std::string dir_;
  const base::Clock& clock_;
  base::Wakeup wake_;
  mutable std::mutex mu_;
  int64_t last_ = 0;  // guarded by mu_
  // Sorted by order; guarded by mu_.
  std::vector<SharedEntry> entries_;
  // job id -> sequence number -> count of pending entries; guarded by mu_.
  std::map<std::string, std::map<int64_t, int>, std::less<>> seqs_;
  // job id -> the highest number stored; the jobs changed since the last
  // save. Guarded by mu_.
  std::map<std::string, int64_t, std::less<>> last_seqs_;
  std::set<std::string, std::less<>> unsaved_;
  bool knew_last_ = false;  // set by Open only
  // One save of the numbers at a time, so a later save never lands before
  // an earlier one and a removal waits for the save that covers it.
  std::mutex save_mu_;
  // job id -> the number its saved record holds; guarded by save_mu_.
  std::map<std::string, int64_t, std::less<>> saved_;
};

}  // namespace vorn::outbox
