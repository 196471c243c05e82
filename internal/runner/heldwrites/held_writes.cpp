/*
 * Carries each job event to two stores, the outbox and the journal, and keeps in memory, per job,
 * whatever either of them refuses. An event goes straight through while its job has no queue;
 * otherwise it joins the back of that queue, which is flushed from the front at each later event
 * and by Retry. What exceeds the job's byte limit becomes a lost number, kept in lost_ until
 * TakeLost has handed it out and a later event is stored, when SettleLost lets it go. Locks are
 * taken in the order job's mu, record_mu_, mu_, and no store is called with mu_ held.
 */
#include "internal/runner/heldwrites/held_writes.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/ticker.h"
#include "internal/runner/outbox/outbox.h"

namespace vorn::heldwrites {
namespace {

// What holding an event costs, roughly: its payload and its fixed fields.
size_t Cost(const protocol::JobEvent& event) { return event.payload.bytes.size() + event.job_id.size() + 64; }

// Whether the event ends or tells (a status, an error): what the reserve
// above a job's limit is kept for.
bool IsEnd(const protocol::JobEvent& event) {
  return event.type == protocol::EventType::kStatus || event.type == protocol::EventType::kError;
}

// Adds seq, higher than every number in ranges, to them; whether it
// extended the last range.
bool AddSeq(std::vector<journal::SeqRange>& ranges, int64_t seq) {
  // With ranges ending in 3–5, seq 6 stretches the last one to 3–6 and returns true; seq 8 would
  // start a new range 8–8 and return false. Only the last range is looked at, hence the need for
  // rising numbers.
  if (!ranges.empty() && ranges.back().last + 1 == seq) {
    ranges.back().last = seq;
    return true;
  }
  ranges.push_back({seq, seq});
  return false;
}

// A reason kept in the unstored record is cut to this many bytes, so that
// many jobs' lines fit.
constexpr size_t kRecordedReason = 512;

// The status an event carries, as the unstored record keeps it: its status
// and reason, the reason cut short on a character boundary.
std::optional<protocol::StatusPayload> RecordedStatus(const protocol::JobEvent& event) {
  if (event.type != protocol::EventType::kStatus) return std::nullopt;
  auto status = base::FromJSON<protocol::StatusPayload>(event.payload.bytes);
  // A payload that does not parse gives no status, just like an event of another type, so Track
  // keeps the status of an earlier event.
  if (!status) return std::nullopt;
  protocol::StatusPayload kept{.status = status->status, .reason = std::move(status->reason)};
  if (kept.reason.size() > kRecordedReason) {
    // The byte at cut is the first one dropped, and it exists because the reason is longer than
    // 512 bytes. While it is a UTF-8 continuation byte (10xxxxxx) the cut moves back, so a
    // character that straddles the limit goes as a whole: one that starts at byte 510 and runs to
    // 512 leaves 510 bytes.
    size_t cut = kRecordedReason;
    while (cut > 0 && (static_cast<unsigned char>(kept.reason[cut]) & 0xC0) == 0x80) --cut;
    kept.reason.resize(cut);
  }
  return kept;
}

// Ranges 12–15 and 20–20 give "12–15, 20"; no ranges give an empty text.
std::string RangesText(const std::vector<journal::SeqRange>& ranges) {
  std::string text;
  for (const journal::SeqRange& r : ranges) {
    if (!text.empty()) text += ", ";
    text += r.first == r.last ? std::to_string(r.first) : fmt::format("{}–{}", r.first, r.last);
  }
  return text;
}

}  // namespace

HeldWrites::HeldWrites(Writers writers, base::Logger log, size_t limit)
    : w_(std::move(writers)), log_(std::move(log)), limit_(limit) {}

std::shared_ptr<HeldWrites> HeldWrites::Of(outbox::Outbox& outbox, journal::Journal journal, base::Logger log,
                                           std::optional<journal::UnstoredRecord> record) {
  Writers w;
  // The outbox is captured by reference, so these functions dangle if it is destroyed first; the
  // journal is copied into each of them.
  w.put = [&outbox](const protocol::JobEvent& event) { return outbox.Put(event); };
  w.append = [journal](const protocol::JobEvent& event) { return journal.Append(event); };
  w.save = [journal](const protocol::Job& job) { return journal.SaveJob(job); };
  w.note_lost = [journal](const std::string& job_id, int64_t first, int64_t last) {
    return journal.NoteLost(job_id, {first, last});
  };
  if (record) {
    w.record = [record = *std::move(record)](const std::vector<journal::Unstored>& entries) -> base::Status {
      VORN_ASSIGN_OR_RETURN(const size_t written, record.Write(entries));
      // A partly written record counts as a failure: 8 of 10 entries written gives an error that
      // names the 2 left out, which WriteRecord then logs.
      if (written < entries.size()) return base::Failf("no room for {} of its lines", entries.size() - written);
      return base::Ok();
    };
  }
  w.keep_numbers = [&outbox](const std::string& job_id, int64_t last) {
    outbox.NoteLastSeq(job_id, last);
    return outbox.SaveLastSeqs();
  };
  return std::make_shared<HeldWrites>(std::move(w), std::move(log));
}

// The shared pointer keeps the queue alive after Retry removes it from jobs_. The caller locks the
// queue's own mu only after mu_ is released here, which keeps the lock order.
std::shared_ptr<HeldWrites::JobHeld> HeldWrites::Find(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

base::Status HeldWrites::FlushLocked(JobHeld& h) {
  // Each store on its own, in order: the journal keeps what the outbox
  // refuses (and the other way round), and neither skips ahead.
  base::Status st = base::Ok();
  // The flag is cleared as soon as the outbox takes an event, so a later flush does not put it
  // there twice. Stopping at the first refusal keeps number order within the store.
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
  // Only the front is removed, so an event both stores have can wait behind an older one that is
  // still refused. Bytes are given back just for events Push counted; the one Take sends straight
  // through never was.
  while (!h.events.empty() && !h.events.front().outbox && !h.events.front().journal) {
    if (h.events.front().counted) h.bytes -= std::min(h.bytes, Cost(h.events.front().event));
    h.events.pop_front();
  }
  // Success means neither loop met a refusal, so no event has a store left to reach and the queue
  // is empty. Retry relies on this to retire the queue.
  return st ? appended : st;
}

void HeldWrites::NoteTrouble(const std::string& job_id, const base::Error& err) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing text alone, so the first refusal is what TakeTrouble returns.
  trouble_.try_emplace(job_id, err.Message());
}

bool HeldWrites::Push(JobHeld& h, Held held, const base::Error& err) {
  const protocol::JobEvent& event = held.event;
  const size_t cost = Cost(event);
  // With the default limit of 64 MiB, output is held up to 64 MiB in total, and statuses and
  // errors up to 68 MiB, since the reserve is a sixteenth.
  const size_t room = IsEnd(event) ? limit_ + HeldEndsReserve(limit_) : limit_;
  if (h.bytes + cost > room) {
    // A number is lost only if both stores still lack the event. If one has it, the number must
    // stay out of lost_, or the job would be told of a loss that did not happen.
    if (held.outbox && held.journal) {
      Drop(event.job_id, event.seq, err);
    } else {
      // One store has it; the next start sends what only the journal holds.
      NoteTrouble(event.job_id, err);
      log_.Error("could not hold event for the store that refused it",
                 {{"job", event.job_id}, {"seq", event.seq}, {"err", err}});
    }
    return false;
  }
  h.bytes += cost;
  held.counted = true;
  h.events.push_back(std::move(held));
  return true;
}

void HeldWrites::Drop(const std::string& job_id, int64_t seq, const base::Error& err) {
  NoteTrouble(job_id, err);
  bool more = false;
  {
    std::lock_guard lock(mu_);
    Lost& lost = lost_[job_id];
    // AddSeq's answer for ranges decides the logging: drops of 40, 41 and 42 in a row log only 40,
    // while a later drop of 45 logs again.
    more = AddSeq(lost.ranges, seq);
    (void)AddSeq(lost.untold, seq);
    // A new loss needs a telling of its own, so an earlier one no longer counts. Left set, the
    // flag would let SettleLost release this number before what tells it is stored.
    lost.reported = false;
  }
  // One line per run of dropped events, not one per event of a flood.
  if (!more) log_.Error("could not store event; it will be lost", {{"job", job_id}, {"seq", seq}, {"err", err}});
  // Called after the block above has released mu_, because WriteRecord locks it again and
  // std::mutex is not recursive.
  WriteRecord();
}

void HeldWrites::Write(const protocol::JobEvent& event) { Take(Held{event}); }

// With journal false from the start, FlushLocked skips the append, so the journal does not get the
// event twice, and Push does not count it as lost when there is no room.
void HeldWrites::Resend(const protocol::JobEvent& event) { Take(Held{.event = event, .journal = false}); }

void HeldWrites::Take(Held held) {
  const std::string job_id = held.event.job_id;
  const int64_t seq = held.event.seq;
  std::optional<base::Error> refused;
  if (!Find(job_id)) {
    // Nothing of the job is held: straight through.
    JobHeld alone;
    // A queue of one lets FlushLocked do the work without an entry in jobs_. On a refusal the
    // event is still at the front, its flags showing which store already took it, so the move
    // below carries that on into the job's queue.
    alone.events.push_back(std::move(held));
    base::Status st = FlushLocked(alone);
    if (st) {
      SettleLost(job_id, seq);
      return;
    }
    refused = st.error();
    held = std::move(alone.events.front());
  }
  for (;;) {
    // Declared before the lock on h->mu, so the lock is released first even if this is the last
    // pointer to the queue.
    std::shared_ptr<JobHeld> h;
    {
      std::lock_guard lock(mu_);
      std::shared_ptr<JobHeld>& slot = jobs_[job_id];
      if (!slot) slot = std::make_shared<JobHeld>();
      h = slot;
    }
    std::lock_guard lock(h->mu);
    // Retry sets gone under the queue's lock before it erases the queue from jobs_. An event
    // pushed onto such a queue would never be flushed, so the loop looks the slot up again.
    if (h->gone) continue;  // emptied and dropped meanwhile: take a fresh one
    if (refused) {
      NoteTrouble(job_id, *refused);
      // Logged only when the queue was empty, so a full disk gives one line when holding begins
      // and not one per event.
      if (h->events.empty()) {
        log_.Error("could not store event; it is kept until it can be written",
                   {{"job", job_id}, {"seq", seq}, {"err", *refused}});
      }
      (void)Push(*h, std::move(held), *refused);
      Track(job_id, *h);
      return;
    }
    // Some of the job is held: this one goes behind them, to keep the order.
    if (!Push(*h, std::move(held), base::Error("too many events held"))) return;
    // The flush runs at once, so the event may be stored right here together with those ahead of
    // it. An emptied queue stays in jobs_ until Retry removes it.
    if (base::Status st = FlushLocked(*h); !st) NoteTrouble(job_id, st.error());
    Track(job_id, *h);
    return;
  }
}

base::Status HeldWrites::SaveJob(const protocol::Job& job) {
  base::Status st = w_.save(job);
  std::lock_guard lock(mu_);
  if (st) {
    // A save that succeeds also discards an older record still held for the job, so that HeldJob
    // no longer returns it.
    records_.erase(job.id);
  } else {
    records_[job.id] = job;
  }
  return st;
}

bool HeldWrites::Retry() {
  std::map<std::string, protocol::Job> records;
  std::vector<std::pair<std::string, std::shared_ptr<JobHeld>>> jobs;
  {
    std::lock_guard lock(mu_);
    // Both maps are copied so that the stores, which may be slow, are called without mu_ held. The
    // shared pointers still refer to the live queues.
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
    // Read before the flush, which empties the queue. SettleLost needs the highest number stored
    // to tell whether it lies past the lost ones.
    const int64_t newest = held > 0 ? h->events.back().event.seq : 0;
    const bool flushed = FlushLocked(*h).has_value();
    Track(id, *h);
    if (!flushed) {
      clear = false;
      continue;
    }
    h->gone = true;
    {
      std::lock_guard lock(mu_);
      // The entry must be gone before SettleLost below, which does nothing while jobs_ still has
      // the job.
      jobs_.erase(id);
    }
    if (held > 0) log_.Info("stored the events held while they could not be written", {{"job", id}, {"count", held}});
    SettleLost(id, newest);
  }
  // Jobs whose telling was stored while their numbers could not be kept.
  std::vector<std::string> reported;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, lost] : lost_) {
      if (lost.reported) reported.push_back(id);
    }
  }
  // Passing 0 cannot mark anything as reported, since 0 is never above the last lost number; it
  // only repeats the attempt to keep the numbers.
  for (const std::string& id : reported) SettleLost(id, 0);
  return clear;
}

base::Status HeldWrites::KeepRetrying(const base::Context& ctx, base::Duration every) {
  base::Ticker ticks(base::SystemClock(), every);
  const base::Event done[] = {ctx.Done()};
  while (!ticks.Wait(done)) (void)Retry();
  return base::Ok();
}

void HeldWrites::Stop() {
  (void)Retry();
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
  // Without the unstored record, lost numbers not yet settled would be
  // forgotten: the journal's note keeps them.
  if (w_.record || !w_.note_lost) return;
  // Copied so that the notes are written without mu_ held.
  std::map<std::string, Lost> lost;
  {
    std::lock_guard lock(mu_);
    lost = lost_;
  }
  for (const auto& [id, l] : lost) {
    for (const journal::SeqRange& r : l.ranges) (void)w_.note_lost(id, r.first, r.last);
  }
}

void HeldWrites::ReportLeft(const std::string& job_id, const JobHeld& h) {
  // Held events are in number order: the first and last of each kind.
  std::optional<journal::SeqRange> lost, unsent, unjournaled;
  // Sets first once and moves last on each call: 7, 8 and 9 give 7–9.
  auto add = [](std::optional<journal::SeqRange>& range, int64_t seq) {
    if (!range) range = journal::SeqRange{seq, seq};
    range->last = seq;
  };
  for (const Held& held : h.events) {
    if (held.outbox && held.journal) {
      add(lost, held.event.seq);
    } else {
      // Exactly one store lacks the event here: if it is the outbox, the journal has it and it is
      // unsent; otherwise the journal is the one without it.
      add(held.outbox ? unsent : unjournaled, held.event.seq);
    }
  }
  if (lost) {
    log_.Error("could not store events before the stop; they are lost",
               {{"job", job_id}, {"first", lost->first}, {"last", lost->last}});
    // Calling an empty std::function throws, so the optional writers are tested first.
    if (w_.note_lost) {
      if (auto st = w_.note_lost(job_id, lost->first, lost->last); !st) {
        log_.Warn("could not note the lost events for the next start", {{"job", job_id}, {"err", st.error()}});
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

void HeldWrites::Track(const std::string& job_id, const JobHeld& h) {
  std::optional<journal::Unstored> now;
  for (const Held& held : h.events) {
    // Only events that neither store has count here. If 5 (output), 6 (a status) and 7 (output)
    // are such events, the line is 5–7 with the status of 6; a later status would replace it.
    if (!held.outbox || !held.journal) continue;
    if (!now) now = journal::Unstored{.job_id = job_id, .first = held.event.seq};
    now->last = held.event.seq;
    if (auto status = RecordedStatus(held.event)) now->status = std::move(status);
  }
  {
    std::lock_guard lock(mu_);
    auto it = unstored_.find(job_id);
    // Returns when nothing changed: the same line is already there, or there is none and none is
    // needed. This spares a rewrite of the record at each event that leaves it as it was.
    if (now ? it != unstored_.end() && it->second == *now : it == unstored_.end()) return;
    if (now) {
      unstored_[job_id] = *std::move(now);
    } else {
      unstored_.erase(it);
    }
  }
  WriteRecord();
}

void HeldWrites::WriteRecord() {
  // Held from gathering the entries to writing them, so that a thread with an older picture cannot
  // overwrite a newer record.
  std::lock_guard write(record_mu_);
  std::vector<journal::Unstored> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, lost] : lost_) {
      for (size_t i = 0; i < lost.ranges.size(); ++i) {
        journal::Unstored entry{.job_id = id, .first = lost.ranges[i].first, .last = lost.ranges[i].last};
        // The status goes on the job's last range only: with 3–4 and 9–9 lost, the line for 9
        // carries it.
        if (i + 1 == lost.ranges.size()) entry.status = lost.status;
        entries.push_back(std::move(entry));
      }
    }
    for (const auto& [id, entry] : unstored_) entries.push_back(entry);
  }
  if (!w_.record) return;
  base::Status st = w_.record(entries);
  // Warns once when writes begin to fail and again only after one has succeeded in between.
  if (!st && !record_failed_) {
    log_.Warn("could not write the record of events no store holds", {{"err", st.error()}});
  }
  record_failed_ = !st;
}

void HeldWrites::Lose(const std::string& job_id, std::vector<journal::SeqRange> ranges,
                      std::optional<protocol::StatusPayload> status) {
  if (ranges.empty()) return;
  {
    std::lock_guard lock(mu_);
    Lost& lost = lost_[job_id];
    lost.ranges.insert(lost.ranges.end(), ranges.begin(), ranges.end());
    // Sorting by first keeps the highest range at the back, which AddSeq extends and WriteRecord
    // gives the status to.
    std::ranges::sort(lost.ranges, {}, &journal::SeqRange::first);
    lost.untold.insert(lost.untold.end(), ranges.begin(), ranges.end());
    std::ranges::sort(lost.untold, {}, &journal::SeqRange::first);
    if (status) lost.status = std::move(status);
  }
  WriteRecord();
}

// Needs mu_ held by the caller. Only untold is cleared; ranges stay, so the unstored record keeps
// the numbers until SettleLost releases them.
LostEvents HeldWrites::Telling(Lost& lost) {
  int64_t last = 0;
  for (const journal::SeqRange& r : lost.untold) last = std::max(last, r.last);
  LostEvents told{.numbers = RangesText(lost.untold), .last = last, .status = lost.status};
  lost.untold.clear();
  return told;
}

std::map<std::string, LostEvents> HeldWrites::TakeLost() {
  std::map<std::string, LostEvents> out;
  std::lock_guard lock(mu_);
  for (auto& [id, lost] : lost_) {
    if (!lost.untold.empty()) out[id] = Telling(lost);
  }
  return out;
}

std::optional<LostEvents> HeldWrites::TakeLost(const std::string& job_id) {
  std::lock_guard lock(mu_);
  auto it = lost_.find(job_id);
  if (it == lost_.end() || it->second.untold.empty()) return std::nullopt;
  return Telling(it->second);
}

void HeldWrites::SettleLost(const std::string& job_id, int64_t stored) {
  int64_t last = 0;
  {
    std::lock_guard lock(mu_);
    auto it = lost_.find(job_id);
    // While some numbers are untold, no stored event can be the one that told them, so nothing is
    // settled.
    if (it == lost_.end() || !it->second.untold.empty()) return;
    for (const journal::SeqRange& r : it->second.ranges) last = std::max(last, r.last);
    // Told once an event numbered after them is stored: the telling.
    if (stored > last) it->second.reported = true;
    // With 12–15 and 20 lost, a stored 21 marks them reported, while a stored 18 does not. The
    // flag stays set if this returns because the job still has a queue, and a later call finishes
    // the work.
    if (!it->second.reported || jobs_.contains(job_id)) return;
  }
  // Kept from numbering by the outbox's record from now on; until that is
  // written the unstored record keeps them (tried again at the next event).
  if (w_.keep_numbers) {
    // On failure the entry stays in lost_ with reported set, which is how Retry finds it again.
    if (auto st = w_.keep_numbers(job_id, last); !st) return;
  }
  {
    std::lock_guard lock(mu_);
    lost_.erase(job_id);
  }
  WriteRecord();
}

int64_t HeldWrites::MaxHeldSeq(const std::string& job_id) const {
  std::shared_ptr<JobHeld> h = Find(job_id);
  int64_t max = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = lost_.find(job_id); it != lost_.end()) {
      for (const journal::SeqRange& r : it->second.ranges) max = std::max(max, r.last);
    }
  }
  // mu_ is already released here; taking the queue's lock inside it would reverse the lock order
  // and could deadlock with Take or Retry.
  if (!h) return max;
  std::lock_guard lock(h->mu);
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
  // Moved out before the erase, which destroys the stored text; the next refusal then starts
  // afresh.
  std::string text = std::move(it->second);
  trouble_.erase(it);
  return text;
}

}  // namespace vorn::heldwrites
