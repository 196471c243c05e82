/*
 * Adapts the journal, job locks, outbox and inbox to the small interfaces the engine asks for, and
 * brings the stores back into agreement at start. The journal and pending adapters also consult
 * the held writes, so what has not reached a store yet still counts. The start functions depend on
 * their order: RestoreJournal copies events from the outbox into the journals, FindLostEvents
 * settles which numbers neither has, and ResendJournal, the last, sends what only the journals
 * hold.
 */
#include "internal/runner/executor/collaborators.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "internal/runner/executor/resume.h"
#include "internal/runner/inbox/inbox.h"
#include "internal/runner/outbox/outbox.h"

namespace vorn::executor {
namespace {

// Only job records go by way of the held writes. Event reads and the answered, agent-pending and
// after-turn notes go straight to the journal, so an event that only the held writes have does not
// show in Events or LastSeq.
class JournalAdapter final : public Journal {
 public:
  JournalAdapter(journal::Journal j, std::shared_ptr<HeldWrites> held) : j_(std::move(j)), held_(std::move(held)) {}
  base::Status Events(const std::string& job_id, std::vector<protocol::JobEvent>& out) const override {
    return j_.Follow(base::Background(), job_id, false, [&](const protocol::JobEvent& e) { out.push_back(e); });
  }
  base::Result<int64_t> LastSeq(const std::string& job_id) const override { return j_.LastSeq(job_id); }
  base::Result<std::vector<std::string>> JobIDs() const override { return j_.JobIDs(); }
  base::Result<base::Time> LastActivity(const std::string& job_id) const override {
    return j_.LastActivity(job_id);
  }
  base::Result<protocol::Job> LoadJob(const std::string& job_id) const override {
    if (held_) {
      // A record waiting here has not reached the journal, so asking the journal first would
      // return an older job.
      if (std::optional<protocol::Job> job = held_->HeldJob(job_id)) return *std::move(job);
    }
    return j_.LoadJob(job_id);
  }
  base::Status SaveJob(const protocol::Job& job) const override {
    // Saving straight to the journal while a record waits would leave LoadJob preferring the
    // older, waiting one.
    return held_ ? held_->SaveJob(job) : j_.SaveJob(job);
  }
  base::Status NoteAnswered(const std::string& job_id, int64_t seq) const override {
    return j_.NoteAnswered(job_id, seq);
  }
  int64_t Answered(const std::string& job_id) const override { return j_.Answered(job_id); }
  base::Status NoteAgentPending(const std::string& job_id, int64_t seq) const override {
    return j_.NoteAgentPending(job_id, seq);
  }
  int64_t AgentPending(const std::string& job_id) const override { return j_.AgentPending(job_id); }
  base::Status ClearAgentPending(const std::string& job_id) const override { return j_.ClearAgentPending(job_id); }
  base::Status NoteAfterTurn(const std::string& job_id, const std::string& note) const override {
    return j_.NoteAfterTurn(job_id, note);
  }
  std::string AfterTurn(const std::string& job_id) const override { return j_.AfterTurn(job_id); }
  base::Status ClearAfterTurn(const std::string& job_id) const override { return j_.ClearAfterTurn(job_id); }

 private:
  journal::Journal j_;
  std::shared_ptr<HeldWrites> held_;  // may be empty
};

class LocksAdapter final : public Locks {
 public:
  explicit LocksAdapter(joblock::Locks l) : l_(std::move(l)) {}
  base::Result<joblock::Release> Lock(const base::Context& ctx, const std::string& job_id) const override {
    return l_.LockWaitingForProbes(ctx, job_id);
  }

 private:
  joblock::Locks l_;
};

class PendingAdapter final : public PendingSeqs {
 public:
  PendingAdapter(const outbox::Outbox& o, std::shared_ptr<const HeldWrites> held) : o_(o), held_(std::move(held)) {}
  // Numbering goes on above every event the outbox ever stored for the job,
  // settled ones included: a stop can leave the journal without events the
  // relay already has.
  int64_t MaxPendingSeq(const std::string& job_id) const override {
    const int64_t held = held_ ? held_->MaxHeldSeq(job_id) : 0;
    // With 12 as the highest pending number, 15 as the last stored and 17 held, the answer is 17.
    // The pending number alone would let 13 be given out a second time.
    return std::max({o_.MaxPendingSeq(job_id), o_.LastSeq(job_id), held});
  }

 private:
  const outbox::Outbox& o_;
  std::shared_ptr<const HeldWrites> held_;  // may be empty
};

class InboxAdapter final : public CommandInbox {
 public:
  explicit InboxAdapter(inbox::Inbox& i) : i_(i) {}
  base::Status Done(const std::string& job_id, const std::string& command_id) override {
    return i_.Done(job_id, command_id);
  }

 private:
  inbox::Inbox& i_;
};

}  // namespace

std::shared_ptr<Journal> JournalOf(journal::Journal journal, std::shared_ptr<HeldWrites> held) {
  return std::make_shared<JournalAdapter>(std::move(journal), std::move(held));
}
std::shared_ptr<Locks> LocksOf(joblock::Locks locks) { return std::make_shared<LocksAdapter>(std::move(locks)); }
std::shared_ptr<PendingSeqs> PendingOf(const outbox::Outbox& outbox, std::shared_ptr<const HeldWrites> held) {
  return std::make_shared<PendingAdapter>(outbox, std::move(held));
}
std::shared_ptr<CommandInbox> InboxOf(inbox::Inbox& inbox) { return std::make_shared<InboxAdapter>(inbox); }

Sink DurableSink(std::shared_ptr<HeldWrites> held) {
  // The function shares ownership of held, which therefore lives as long as any copy of the sink.
  // held is used without a test, so it must not be empty.
  return [held = std::move(held)](const protocol::JobEvent& event) { held->Write(event); };
}

// Reads a job's journal once, at its first pending entry, and then raises the remembered number
// with each append. With a journal that ends at 7 and entries 6, 7, 8 and 9 pending, 6 and 7 are
// skipped and 8 and 9 are appended.
void RestoreJournal(const outbox::Outbox& outbox, const journal::Journal& journal, const base::Logger& log) {
  // Per job, the highest number its journal holds as a readable event.
  std::map<std::string, int64_t> highest;
  for (const outbox::SharedEntry& entry : outbox.Pending()) {
    const protocol::JobEvent& event = entry->event;
    auto [it, fresh] = highest.try_emplace(event.job_id, 0);
    if (fresh) {
      auto events = journal.Events(event.job_id);
      if (!events) {
        log.Warn("journal: read events", {{"job", event.job_id}, {"err", events.error()}});
        it->second = std::numeric_limits<int64_t>::max();  // nothing is known: add nothing
        continue;
      }
      // The readable events are counted rather than asking for LastSeq, which includes torn lines:
      // an event whose line was cut off would then be skipped although the outbox still has it
      // whole.
      for (const protocol::JobEvent& e : *events) it->second = std::max(it->second, e.seq);
    }
    // Only the tail the stop cut off: an older event the journal lacks
    // would land after newer ones and change what the journal says.
    if (event.seq <= it->second) continue;
    if (auto st = journal.Append(event); !st) {
      log.Warn("journal: append", {{"job", event.job_id}, {"err", st.error()}});
      // Nothing more is added for this job. If 8 failed and 9 were appended, the next start would
      // find 9 as the highest number and never restore 8.
      it->second = std::numeric_limits<int64_t>::max();
      continue;
    }
    log.Info("journal: added an event only the outbox held", {{"job", event.job_id}, {"seq", event.seq}});
    it->second = event.seq;
  }
}

}  // namespace vorn::executor

namespace vorn::executor {

void ResendJournal(outbox::Outbox& outbox, const journal::Journal& journal, HeldWrites& held, const base::Logger& log,
                   base::Time now) {
  auto ids = journal.JobIDs();
  if (!ids) {
    log.Warn("journal: list jobs", {{"err", ids.error()}});
    return;
  }
  // Before the outbox kept its record, every journal counts as sent.
  const bool known = outbox.KnowsLastSeqs();
  for (const std::string& id : *ids) {
    auto active = journal.LastActivity(id);
    if (!active || now.Sub(*active) > kResumeWindow) continue;
    auto last = journal.LastSeq(id);
    if (!last) continue;
    const int64_t sent = outbox.LastSeq(id);
    if (!known) outbox.NoteLastSeq(id, *last);
    // With 40 sent and 43 last in the journal, 41 to 43 are sent again. Without a record the
    // journal's number has just been noted and nothing is sent.
    if (!known || *last <= sent) continue;
    auto events = journal.Events(id);
    if (!events) {
      log.Warn("journal: read events", {{"job", id}, {"err", events.error()}});
      continue;
    }
    // Stays empty when the numbers above sent belong only to torn lines, which LastSeq counts but
    // Events does not return.
    std::optional<journal::SeqRange> resent;
    for (const protocol::JobEvent& event : *events) {
      if (event.seq <= sent) continue;
      held.Resend(event);
      if (!resent) resent = journal::SeqRange{event.seq, event.seq};
      resent->last = event.seq;
    }
    if (resent) {
      log.Info("sending the relay events only the journal held",
               {{"job", id}, {"first", resent->first}, {"last", resent->last}});
    }
  }
  if (auto st = outbox.SaveLastSeqs(); !st) log.Warn("outbox: save the last numbers", {{"err", st.error()}});
}

namespace {

// A range longer than this is not looked through number by number: no run
// holds that many events, so such a line is damaged.
constexpr int64_t kLongestLostRange = int64_t{1} << 20;

// The job's numbers within ranges that neither the journal nor the outbox
// holds, as ranges.
std::vector<journal::SeqRange> Unheld(const std::string& job_id, const std::vector<journal::SeqRange>& ranges,
                                      const std::set<int64_t>& journaled, const outbox::Outbox& outbox) {
  std::vector<journal::SeqRange> lost;
  // The ranges must come sorted by first number. For 3-6 and 5-9 the second starts at 7, so
  // overlapping numbers are not reported twice.
  int64_t done = 0;  // numbers up to here were looked at
  for (const journal::SeqRange& r : ranges) {
    for (int64_t seq = std::max(r.first, done + 1); seq <= r.last; ++seq) {
      if (journaled.contains(seq) || outbox.HasPending(job_id, seq)) continue;
      // Neighbouring numbers join even across two ranges: 3-6 and 5-9 with only 5 journaled give
      // 3-4 and 6-9.
      if (!lost.empty() && lost.back().last + 1 == seq) {
        lost.back().last = seq;
      } else {
        lost.push_back({seq, seq});
      }
    }
    // A range inside an earlier one, such as 4-5 after 3-9, must not move the mark back.
    done = std::max(done, r.last);
  }
  return lost;
}

}  // namespace

void FindLostEvents(const outbox::Outbox& outbox, const journal::Journal& journal,
                    const std::vector<journal::Unstored>& recorded, HeldWrites& held, const base::Logger& log) {
  struct Named {
    std::vector<journal::SeqRange> ranges;
    std::optional<protocol::StatusPayload> status;
    int64_t status_at = 0;  // the last number of the line the status came with
  };
  std::map<std::string, Named> named;
  for (const journal::Unstored& u : recorded) {
    // The length is tested last, when both ends are known to be positive and in order, so the
    // subtraction cannot overflow. 1 to 1048576 still passes; 1 to 1048577 does not.
    if (u.first < 1 || u.last < u.first || u.last - u.first >= kLongestLostRange) continue;
    Named& n = named[u.job_id];
    n.ranges.push_back({u.first, u.last});
    // The status from the line with the highest last number wins, whatever the order of the
    // records; on a tie the later record does.
    if (u.status && u.last >= n.status_at) {
      n.status = u.status;
      n.status_at = u.last;
    }
  }
  // Notes a stop wrote where the record could not be kept.
  if (auto ids = journal.JobIDs()) {
    for (const std::string& id : *ids) {
      auto notes = journal.TakeLost(id);
      if (!notes) continue;
      for (const journal::SeqRange& r : *notes) {
        if (r.first >= 1 && r.last >= r.first && r.last - r.first < kLongestLostRange) named[id].ranges.push_back(r);
      }
    }
  }
  for (auto& [id, n] : named) {
    if (n.ranges.empty()) continue;
    // Unheld relies on this order to skip overlaps.
    std::ranges::sort(n.ranges, {}, &journal::SeqRange::first);
    std::set<int64_t> journaled;
    auto events = journal.Events(id);
    // Without the journal's numbers, events it does hold would be reported as lost, so the job is
    // passed over.
    if (!events) {
      log.Warn("journal: read events", {{"job", id}, {"err", events.error()}});
      continue;
    }
    for (const protocol::JobEvent& e : *events) journaled.insert(e.seq);
    std::vector<journal::SeqRange> lost = Unheld(id, n.ranges, journaled, outbox);
    if (lost.empty()) continue;
    // If the status came with a line ending at 12, losing 3-5 leaves it out and losing 11-12
    // passes it on. A job known only from notes has no status, so none is passed either way.
    const bool status_lost = std::ranges::any_of(lost, [&](const journal::SeqRange& r) { return r.last >= n.status_at; });
    log.Error("events of the job were lost at the last stop; the job is told",
              {{"job", id}, {"first", lost.front().first}, {"last", lost.back().last}});
    held.Lose(id, std::move(lost), status_lost ? n.status : std::nullopt);
  }
  held.WriteRecord();
}

}  // namespace vorn::executor
