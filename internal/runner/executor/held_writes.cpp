/*
 * Passes event and record writes on to the stores and, when a store refuses, keeps the event or
 * record in memory for a later try. An event first goes straight through; once one of a job is
 * held, later ones queue behind it in that job's JobHeld, and Retry drains these queues and drops
 * the emptied ones from jobs_. A queue has its own mutex, while mu_ covers the maps and the byte
 * count that all jobs share; where both are needed, the queue's is locked first. Stop makes a last
 * try and logs what is left.
 */
#include "internal/runner/executor/held_writes.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/base/ticker.h"
#include "internal/runner/outbox/outbox.h"

namespace vorn::executor {
namespace {

// What holding an event costs, roughly: its payload and its fixed fields.
size_t Cost(const protocol::JobEvent& event) { return event.payload.bytes.size() + event.job_id.size() + 64; }

}  // namespace

HeldWrites::HeldWrites(Writers writers, base::Logger log, size_t limit)
    : w_(std::move(writers)), log_(std::move(log)), limit_(limit) {}

std::shared_ptr<HeldWrites> HeldWrites::Of(outbox::Outbox& outbox, journal::Journal journal, base::Logger log) {
  Writers w;
  // The outbox is captured by reference, while the closures below keep their own copies of the
  // journal handle and so do not depend on this call's parameter.
  w.put = [&outbox](const protocol::JobEvent& event) { return outbox.Put(event); };
  w.append = [journal](const protocol::JobEvent& event) { return journal.Append(event); };
  w.save = [journal](const protocol::Job& job) { return journal.SaveJob(job); };
  w.note_lost = [journal](const std::string& job_id, int64_t first, int64_t last) {
    return journal.NoteLost(job_id, {first, last});
  };
  w.take_lost = [journal](const std::string& job_id) { return journal.TakeLost(job_id); };
  return std::make_shared<HeldWrites>(std::move(w), std::move(log));
}

// The returned pointer shares ownership, so the queue stays alive even if Retry drops it from
// jobs_ before the caller locks it. Whoever wants to add events must then check gone.
std::shared_ptr<HeldWrites::JobHeld> HeldWrites::Find(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

// The caller holds h.mu, unless h is a local that no other thread can see, as in Take. It must not
// hold mu_, which is locked here to give back bytes.
base::Status HeldWrites::FlushLocked(JobHeld& h) {
  // Each store on its own, in order: the journal keeps what the outbox
  // refuses (and the other way round), and neither skips ahead.
  base::Status st = base::Ok();
  // With 5, 6 and 7 held, an outbox that takes 5 and refuses 6 leaves 6 and 7 marked, while the
  // journal may still take all three. Just 5 is then dropped below; 6 and 7 stay for the outbox
  // alone.
  for (Held& held : h.events) {
    if (!held.outbox) continue;
    if (st = w_.put(held.event); !st) break;
    held.outbox = false;
  }
  base::Status appended = base::Ok();
  for (Held& held : h.events) {
    if (!held.journal) continue;
    if (appended = w_.append(held.event); !appended) break;
    held.journal = false;
  }
  while (!h.events.empty() && !h.events.front().outbox && !h.events.front().journal) {
    // An event in Take's local queue was never counted, so its cost must not be given back.
    if (h.events.front().counted) {
      std::lock_guard lock(mu_);
      // The min keeps the unsigned total from wrapping below zero.
      bytes_ -= std::min(bytes_, Cost(h.events.front().event));
    }
    h.events.pop_front();
  }
  // The outbox's refusal wins over the journal's. Success means both loops reached the end, so the
  // queue is empty.
  return st ? appended : st;
}

void HeldWrites::NoteTrouble(const std::string& job_id, const base::Error& err) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an earlier text in place, so the first refusal survives until TakeTrouble
  // removes it.
  trouble_.try_emplace(job_id, err.Message());
}

bool HeldWrites::Push(JobHeld& h, Held held, const base::Error& err) {
  const protocol::JobEvent& event = held.event;
  bool room = false;
  {
    // The check and the reservation share one lock because all queues draw on bytes_; two writers
    // could otherwise both claim the last room.
    std::lock_guard lock(mu_);
    room = bytes_ + Cost(event) <= limit_;
    if (room) bytes_ += Cost(event);
  }
  if (!room) {
    // mu_ has been released by now, as it must be: NoteTrouble locks it again and the mutex is not
    // recursive.
    NoteTrouble(event.job_id, err);
    log_.Error("could not store event; it will be lost", {{"job", event.job_id}, {"seq", event.seq}, {"err", err}});
    return false;
  }
  held.counted = true;
  h.events.push_back(std::move(held));
  return true;
}

void HeldWrites::Write(const protocol::JobEvent& event) { Take(Held{event}); }

// With journal already false, the event is finished as soon as the outbox has taken it.
void HeldWrites::Resend(const protocol::JobEvent& event) { Take(Held{.event = event, .journal = false}); }

void HeldWrites::Take(Held held) {
  // Copied out because held is moved from below, before the last use of both values.
  const std::string job_id = held.event.job_id;
  const int64_t seq = held.event.seq;
  std::optional<base::Error> refused;
  if (!Find(job_id)) {
    // Nothing of the job is held: straight through.
    JobHeld alone;
    alone.events.push_back(std::move(held));
    base::Status st = FlushLocked(alone);
    if (st) return;
    refused = st.error();
    // The flags travel with the event: a store that already took it has its flag cleared and is
    // not written a second time.
    held = std::move(alone.events.front());
  }
  for (;;) {
    std::shared_ptr<JobHeld> h;
    {
      std::lock_guard lock(mu_);
      std::shared_ptr<JobHeld>& slot = jobs_[job_id];
      if (!slot) slot = std::make_shared<JobHeld>();
      h = slot;
    }
    std::lock_guard lock(h->mu);
    if (h->gone) continue;  // emptied and dropped meanwhile: take a fresh one
    if (refused) {
      NoteTrouble(job_id, *refused);
      // Logged when a queue begins, so a long outage does not log each further event that is held.
      if (h->events.empty()) {
        log_.Error("could not store event; it is kept until it can be written",
                   {{"job", job_id}, {"seq", seq}, {"err", *refused}});
      }
      (void)Push(*h, std::move(held), *refused);
      return;
    }
    // Some of the job is held: this one goes behind them, to keep the order.
    if (!Push(*h, std::move(held), base::Error("too many events held"))) return;
    // The older events are tried at once instead of at the next Retry. If this empties the queue,
    // its entry stays in jobs_ until Retry removes it.
    if (base::Status st = FlushLocked(*h); !st) NoteTrouble(job_id, st.error());
    return;
  }
}

base::Status HeldWrites::SaveJob(const protocol::Job& job) {
  base::Status st = w_.save(job);
  std::lock_guard lock(mu_);
  if (st) {
    records_.erase(job.id);
  } else {
    // A newer refused record replaces the older one, so a retry writes the latest refused state.
    records_[job.id] = job;
  }
  return st;
}

bool HeldWrites::Retry() {
  std::map<std::string, protocol::Job> records;
  std::vector<std::pair<std::string, std::shared_ptr<JobHeld>>> jobs;
  {
    // Works on copies, so that mu_ is free during the store calls and h->mu can be locked before
    // it below.
    std::lock_guard lock(mu_);
    records = records_;
    jobs.assign(jobs_.begin(), jobs_.end());
  }
  bool clear = true;
  for (const auto& [id, job] : records) {
    if (auto st = w_.save(job); !st) {
      clear = false;
      continue;
    }
    std::lock_guard lock(mu_);
    records_.erase(id);
  }
  for (const auto& [id, h] : jobs) {
    std::lock_guard job_lock(h->mu);
    const size_t held = h->events.size();
    if (!FlushLocked(*h)) {
      clear = false;
      continue;
    }
    // Set while h->mu is held, so a Take that fetched this queue earlier sees it and looks up a
    // fresh one. Otherwise its event would land in a queue that no later Retry can find.
    h->gone = true;
    {
      std::lock_guard lock(mu_);
      jobs_.erase(id);
    }
    // The count is 0 when Take had already flushed the queue itself.
    if (held > 0) log_.Info("stored the events held while they could not be written", {{"job", id}, {"count", held}});
  }
  return clear;
}

// Blocks the caller until ctx is done. A failed Retry is no reason to end, since what it could not
// write stays held for the next tick.
base::Status HeldWrites::KeepRetrying(const base::Context& ctx, base::Duration every) {
  base::Ticker ticks(base::SystemClock(), every);
  const base::Event done[] = {ctx.Done()};
  while (!ticks.Wait(done)) (void)Retry();
  return base::Ok();
}

void HeldWrites::Stop() {
  (void)Retry();
  // What the last try left is only reported; it stays in the maps.
  std::vector<std::pair<std::string, std::shared_ptr<JobHeld>>> jobs;
  std::vector<std::string> records;
  {
    std::lock_guard lock(mu_);
    jobs.assign(jobs_.begin(), jobs_.end());
    for (const auto& [id, job] : records_) records.push_back(id);
  }
  for (const auto& [id, h] : jobs) {
    std::lock_guard job_lock(h->mu);
    ReportLeft(id, *h);
  }
  for (const std::string& id : records) log_.Error("could not store the job's record before the stop", {{"job", id}});
}

void HeldWrites::ReportLeft(const std::string& job_id, const JobHeld& h) {
  // Held events are in number order: the first and last of each kind.
  std::optional<journal::SeqRange> lost, unsent, unjournaled;
  auto add = [](std::optional<journal::SeqRange>& range, int64_t seq) {
    // The first number sets both ends and later ones move the end: 5, 6 and 7 give first 5, last
    // 7.
    if (!range) range = journal::SeqRange{seq, seq};
    range->last = seq;
  };
  for (const Held& held : h.events) {
    // A set flag means that store still lacks the event, so with both set it exists in memory
    // alone.
    if (held.outbox && held.journal) {
      add(lost, held.event.seq);
    } else {
      add(held.outbox ? unsent : unjournaled, held.event.seq);
    }
  }
  if (lost) {
    log_.Error("could not store events before the stop; they are lost",
               {{"job", job_id}, {"first", lost->first}, {"last", lost->last}});
    if (w_.note_lost) {
      if (auto st = w_.note_lost(job_id, lost->first, lost->last); !st) {
        log_.Warn("could not note the lost events for the job's next turn", {{"job", job_id}, {"err", st.error()}});
      }
    }
  }
  if (unsent) {
    log_.Warn("events only the journal holds at the stop; the next start sends them",
              {{"job", job_id}, {"first", unsent->first}, {"last", unsent->last}});
  }
  if (unjournaled) {
    log_.Warn("events the journal lacks at the stop",
              {{"job", job_id}, {"first", unjournaled->first}, {"last", unjournaled->last}});
  }
}

std::string HeldWrites::TakeLost(const std::string& job_id) {
  if (!w_.take_lost) return "";
  auto ranges = w_.take_lost(job_id);
  if (!ranges) {
    log_.Warn("could not read the job's lost events", {{"job", job_id}, {"err", ranges.error()}});
    return "";
  }
  std::string text;
  for (const journal::SeqRange& r : *ranges) {
    if (!text.empty()) text += ", ";
    // The ranges {3, 3} and {7, 9} become "3, 7–9".
    text += r.first == r.last ? std::to_string(r.first) : fmt::format("{}–{}", r.first, r.last);
  }
  return text;
}

int64_t HeldWrites::MaxHeldSeq(const std::string& job_id) const {
  std::shared_ptr<JobHeld> h = Find(job_id);
  if (!h) return 0;
  std::lock_guard lock(h->mu);
  int64_t max = 0;
  for (const Held& held : h->events) max = std::max(max, held.event.seq);
  return max;
}

std::optional<protocol::Job> HeldWrites::HeldJob(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(job_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::string HeldWrites::TakeTrouble(const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto it = trouble_.find(job_id);
  if (it == trouble_.end()) return "";
  std::string text = std::move(it->second);
  trouble_.erase(it);
  return text;
}

}  // namespace vorn::executor
