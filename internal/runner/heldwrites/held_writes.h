// Durable writes that get a second chance. When the home folder is full the
// outbox, the journal or a job record cannot be written; the event or record
// is then held in memory and written once there is room again, so the relay
// still hears of every event, in number order per job and once, and a job
// whose record was refused still gets its job.json. A job with held events
// has every later event held behind them, which keeps its order.
//
// What is held is bounded per job, so that one job's flood never pushes out
// another job's events: a job's output beyond kHeldLimit is dropped, while
// the events that end or tell (its statuses and errors) have a reserve of
// their own above it, so a turn's end is never what is dropped. A dropped
// event is a loss like one at a stop: its number goes in the unstored
// record at once, is never given again, and the job is told it
// (TakeLost(job_id), at the end of its turn).
//
// At a stop, what is held is written once more (Stop); what still cannot be
// written is lost, which is logged with the job and the numbers. Whatever
// the stop, the numbers no store holds are in the unstored record (a file of
// fixed size that a full disk still lets us rewrite, kept up to date as
// events are held and written), and, where it could be written, in the
// job's journal folder. The next start turns them into the job's lost
// events (FindLostEvents), which numbering goes past and which stay in the
// record until the job was told and what told it is stored.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/journal/unstored.h"

namespace vorn::outbox {
class Outbox;
}

namespace vorn::heldwrites {

// How often held writes are tried again.
inline constexpr base::Duration kHeldRetryEvery = std::chrono::seconds(2);
// At most this many bytes of a job's events are held; output beyond it is
// lost.
inline constexpr size_t kHeldLimit = size_t{64} << 20;
// A job's statuses and errors may be held this far beyond its limit.
inline constexpr size_t HeldEndsReserve(size_t limit) { return limit / 16; }

// What an earlier stop lost of a job's events: their numbers as text
// ("12–15, 20"), the highest of them, and the last status among them, when
// there was one.
struct LostEvents {
  std::string numbers;
  int64_t last = 0;
  std::optional<protocol::StatusPayload> status;
};

class HeldWrites {
 public:
  // The stores written through. Replaceable so a full disk can be played.
  struct Writers {
    std::function<base::Status(const protocol::JobEvent&)> put;     // the outbox
    std::function<base::Status(const protocol::JobEvent&)> append;  // the job's journal
    std::function<base::Status(const protocol::Job&)> save;         // the job's record
    // Notes the range of a job's events a stop lost; may be empty.
    std::function<base::Status(const std::string& job_id, int64_t first, int64_t last)> note_lost;
    // Rewrites the unstored record with every range no store holds; may be
    // empty.
    std::function<base::Status(const std::vector<journal::Unstored>&)> record;
    // Makes numbering after a restart go past last for the job (the
    // outbox's record of numbers); may be empty.
    std::function<base::Status(const std::string& job_id, int64_t last)> keep_numbers;
  };

  HeldWrites(Writers writers, base::Logger log, size_t limit = kHeldLimit);
  // Over the runner's outbox (which must outlive the result) and journal,
  // and the unstored record when one could be reserved.
  static std::shared_ptr<HeldWrites> Of(outbox::Outbox& outbox, journal::Journal journal, base::Logger log,
                                        std::optional<journal::UnstoredRecord> record = std::nullopt);

  // The engine's sink: the outbox first, then the journal; what either
  // refuses is held. Logs "could not store event; it will be lost" for the
  // first of a run of events dropped beyond the limit.
  void Write(const protocol::JobEvent& event);
  // Puts an event the journal already holds in the outbox, in the same order
  // as Write (held when refused), so that the relay is sent it.
  void Resend(const protocol::JobEvent& event);
  // Saves the job's record; a refused record is held (and read back by
  // HeldJob) and the failure returned.
  base::Status SaveJob(const protocol::Job& job);
  // Writes what is held, oldest first per job, stopping a job at its first
  // refusal. Whether nothing is held afterwards.
  bool Retry();
  // Retry every interval until ctx ends; returns nothing but ctx's end.
  base::Status KeepRetrying(const base::Context& ctx, base::Duration every = kHeldRetryEvery);

  // The last thing at a stop: Retry once more, then log what stays
  // unwritten. An event neither store took is lost for good: logged at
  // error level with the job and its first and last number, and noted in
  // the job's journal folder for the next start (the unstored record has
  // it already).
  void Stop();
  // At start, before the engine writes: the job's events numbered ranges
  // were lost, status the last status among them. Recorded until the job
  // is told (TakeLost) and the next event of the job is stored.
  void Lose(const std::string& job_id, std::vector<journal::SeqRange> ranges,
            std::optional<protocol::StatusPayload> status);
  // The lost events of every job not told yet, by job; they count as told.
  std::map<std::string, LostEvents> TakeLost();
  // The job's lost events not told yet (those dropped since), if any; they
  // count as told.
  std::optional<LostEvents> TakeLost(const std::string& job_id);
  // Rewrites the unstored record with what is held and lost now (at start,
  // replacing the last run's lines).
  void WriteRecord();

  // The highest number among the job's held or lost events; 0 when none.
  int64_t MaxHeldSeq(const std::string& job_id) const;
  // The job's record waiting to be saved.
  std::optional<protocol::Job> HeldJob(const std::string& job_id) const;
  // The first refusal the job's events met since the last call, as text;
  // "" when they met none.
  std::string TakeTrouble(const std::string& job_id);

 private:
  struct Held {
    protocol::JobEvent event;
    bool outbox = true;    // still to be put in the outbox
    bool journal = true;   // still to be appended to the journal
    bool counted = false;  // its cost is in its job's bytes
  };
  struct JobHeld {
    std::mutex mu;  // guards events and gone; taken before mu_ when both are
    std::deque<Held> events;
    size_t bytes = 0;   // what the counted events cost
    bool gone = false;  // dropped from jobs_: a writer must look again
  };

  // Writes the held events to each store, oldest first, until that store
  // refuses one; drops those both stores took. The first refusal.
  base::Status FlushLocked(JobHeld& h);
  // Write and Resend: held goes to the stores it still lacks.
  void Take(Held held);
  // Logs (and, for events lost for good, notes) what the job still holds.
  void ReportLeft(const std::string& job_id, const JobHeld& h);
  // Holds held at the back of h, when the job's limit leaves room;
  // otherwise it is lost (err says why it could not be written) and
  // recorded as such.
  bool Push(JobHeld& h, Held held, const base::Error& err);
  // The job's event seq was dropped: a loss to record and tell.
  void Drop(const std::string& job_id, int64_t seq, const base::Error& err);
  void NoteTrouble(const std::string& job_id, const base::Error& err);
  std::shared_ptr<JobHeld> Find(const std::string& job_id) const;
  // Brings the job's line of the unstored record up to date with h (whose
  // lock is held), rewriting the record when it changed.
  void Track(const std::string& job_id, const JobHeld& h);
  // After the job's events up to stored were stored, nothing of it being
  // held: once an event after its lost numbers is stored (what told it),
  // those numbers are kept from numbering for good and leave the record.
  void SettleLost(const std::string& job_id, int64_t stored);

  struct Lost {
    std::vector<journal::SeqRange> ranges;  // every number not settled yet
    std::vector<journal::SeqRange> untold;  // those not handed out by TakeLost
    std::optional<protocol::StatusPayload> status;
    bool reported = false;  // an event numbered after them was stored since told
  };
  static LostEvents Telling(Lost& lost);

  const Writers w_;
  const base::Logger log_;
  const size_t limit_;
  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, std::shared_ptr<JobHeld>> jobs_;
  std::map<std::string, protocol::Job> records_;
  std::map<std::string, std::string> trouble_;
  std::map<std::string, journal::Unstored> unstored_;  // the jobs' held events no store took
  std::map<std::string, Lost> lost_;
  bool record_failed_ = false;
  std::mutex record_mu_;  // one record write at a time; taken before mu_
};

}  // namespace vorn::heldwrites
