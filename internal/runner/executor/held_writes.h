// Durable writes that get a second chance. When the home folder is full the
// outbox, the journal or a job record cannot be written; the event or record
// is then held in memory and written once there is room again, so the relay
// still hears of every event, in number order per job and once, and a job
// whose record was refused still gets its job.json. A job with held events
// has every later event held behind them, which keeps its order.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/runner/journal/journal.h"

namespace vorn::outbox {
class Outbox;
}

namespace vorn::executor {

// How often held writes are tried again.
inline constexpr base::Duration kHeldRetryEvery = std::chrono::seconds(2);
// At most this many bytes of events are held; an event beyond it is lost.
inline constexpr size_t kHeldLimit = size_t{64} << 20;

class HeldWrites {
 public:
  // The stores written through. Replaceable so a full disk can be played.
  struct Writers {
    std::function<base::Status(const protocol::JobEvent&)> put;     // the outbox
    std::function<base::Status(const protocol::JobEvent&)> append;  // the job's journal
    std::function<base::Status(const protocol::Job&)> save;         // the job's record
  };

  HeldWrites(Writers writers, base::Logger log, size_t limit = kHeldLimit);
  // Over the runner's outbox (which must outlive the result) and journal.
  static std::shared_ptr<HeldWrites> Of(outbox::Outbox& outbox, journal::Journal journal, base::Logger log);

  // The engine's sink: the outbox first, then the journal; what either
  // refuses is held. Logs "could not store event; it will be lost" only for
  // an event beyond the limit.
  void Write(const protocol::JobEvent& event);
  // Saves the job's record; a refused record is held (and read back by
  // HeldJob) and the failure returned.
  base::Status SaveJob(const protocol::Job& job);
  // Writes what is held, oldest first per job, stopping a job at its first
  // refusal. Whether nothing is held afterwards.
  bool Retry();
  // Retry every interval until ctx ends; returns nothing but ctx's end.
  base::Status KeepRetrying(const base::Context& ctx, base::Duration every = kHeldRetryEvery);

  // The highest number among the job's held events; 0 when none.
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
    bool counted = false;  // its cost is in bytes_
  };
  struct JobHeld {
    std::mutex mu;  // guards events and gone; taken before mu_ when both are
    std::deque<Held> events;
    bool gone = false;  // dropped from jobs_: a writer must look again
  };

  // Writes the held events to each store, oldest first, until that store
  // refuses one; drops those both stores took. The first refusal.
  base::Status FlushLocked(JobHeld& h);
  // Holds held at the back of h, when the limit leaves room; otherwise it
  // is lost (err says why it could not be written).
  bool Push(JobHeld& h, Held held, const base::Error& err);
  void NoteTrouble(const std::string& job_id, const base::Error& err);
  std::shared_ptr<JobHeld> Find(const std::string& job_id) const;

  const Writers w_;
  const base::Logger log_;
  const size_t limit_;
  mutable std::mutex mu_;  // guards the fields below
  std::map<std::string, std::shared_ptr<JobHeld>> jobs_;
  std::map<std::string, protocol::Job> records_;
  std::map<std::string, std::string> trouble_;
  size_t bytes_ = 0;
};

}  // namespace vorn::executor
