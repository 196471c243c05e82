// Event delivery (the outbox pump) and command receipt.
#include <map>

#include "internal/base/ticker.h"
#include "internal/chatcrypto/sealed_events.h"
#include "internal/runner/connection/internal.h"
#include "internal/runner/eventsize/eventsize.h"

namespace vorn::connection {
namespace {

std::string EventKey(std::string_view job_id, int64_t seq) { return fmt::format("{}#{}", job_id, seq); }

// The entries written on this connection and not yet acknowledged, by
// event key. They are the outbox's own entries, shared, not copies.
using InFlight = std::map<std::string, outbox::SharedEntry>;

// Writes one pending entry and puts it in flight; an entry that can never be
// sent goes to the dead-letter folder instead.
base::Status SendEntry(const Link& link, InFlight& in_flight, std::string key, const outbox::SharedEntry& entry) {
  outbox::Outbox& box = *link.opts.outbox;
  const protocol::JobEvent& event = entry->event;
  // The outbox holds the plain event; a paired machine seals it on the way
  // out. A failure to seal ends the connection and the event stays pending.
  std::optional<protocol::JobEvent> sealed;
  if (link.opts.chat_key) {
    auto s = chatcrypto::SealEvent(*link.opts.chat_key, event);
    if (!s) return base::Fail(base::Wrap(s.error(), "seal event {} of {}", event.seq, event.job_id));
    sealed = std::move(*s);
  }
  auto frame = protocol::Encode(protocol::kFrameJobEvent, sealed ? *sealed : event);
  if (!frame) {
    // A stored event whose payload is not valid JSON can never be sent;
    // ending the connection over it would hold back every later event on
    // every connection.
    link.log().Warn("event cannot be encoded for the relay; moved to the dead-letter folder",
                    {{"job", event.job_id}, {"seq", event.seq}, {"err", frame.error()}});
    return box.DeadLetter(*entry);
  }
  if (static_cast<int64_t>(frame->size()) > kMaxEventFrame) {
    link.log().Warn("event too large for the relay; moved to the dead-letter folder",
                    {{"job", event.job_id}, {"seq", event.seq}, {"bytes", frame->size()}});
    return box.DeadLetter(*entry);
  }
  if (auto st = WriteMessage(link.ctx, link.conn, link.opts.timing.write_limit, std::move(*frame)); !st) return st;
  in_flight.emplace(std::move(key), entry);
  return base::Ok();
}

// Writes the pending entries that are not in flight yet, in outbox order,
// until 64 are in flight.
base::Status Refill(const Link& link, InFlight& in_flight) {
  outbox::Outbox& box = *link.opts.outbox;
  // This read sees every event stored so far, so a wake-up that came before
  // it is spent: left in place it would refill the window early, one event
  // per acknowledgement, instead of when half of it has drained.
  box.Wake().TryReceive();
  // The oldest pending entries are those in flight and the next to send, so
  // reading as many as fit in flight is enough; only entries held back
  // (their key is in flight under another entry) make it read further. A
  // long backlog is never read whole.
  for (size_t look = kMaxInFlight; in_flight.size() < kMaxInFlight; look *= 2) {
    const std::vector<outbox::SharedEntry> window = box.Pending(look);
    for (const outbox::SharedEntry& entry : window) {
      if (in_flight.size() >= kMaxInFlight) break;
      std::string key = EventKey(entry->event.job_id, entry->event.seq);
      if (in_flight.contains(key)) continue;
      if (auto st = SendEntry(link, in_flight, std::move(key), entry); !st) return st;
    }
    if (window.size() < look) break;  // that was the whole outbox
  }
  return base::Ok();
}

// Drops every acknowledgement waiting: with nothing in flight none of them
// can settle anything, and the reading task must never wait for room.
void DropAcks(AckQueue& acks) {
  while (acks.TryTake()) {
  }
}

}  // namespace

base::Status Settle(outbox::Outbox& box, const outbox::Entry& entry, const std::string& error,
                    const base::Logger& log) {
  if (error.empty()) return box.Done(entry);
  log.Warn("relay rejected event; moved to the dead-letter folder",
           {{"job", entry.event.job_id},
            {"seq", entry.event.seq},
            {"bytes", eventsize::FrameSize(entry.event)},
            {"reason", error}});
  return box.DeadLetter(entry);
}

base::Status PumpOutbox(const Link& link) {
  outbox::Outbox& box = *link.opts.outbox;
  base::Wakeup& wake = box.Wake();
  const base::Duration ack_wait = link.opts.timing.ack_wait;
  InFlight in_flight;
  bool refill = true;
  for (;;) {
    if (refill && in_flight.size() < kMaxInFlight) {
      if (auto st = Refill(link, in_flight); !st) return st;
      refill = false;
    }
    if (in_flight.empty()) {
      const base::Event events[] = {wake.Ready(), link.acks.Ready(), link.ctx.Done()};
      const auto got = base::WaitAny(events);
      if (got == 2) return base::Ok();
      if (got == 1) {
        DropAcks(link.acks);
        continue;
      }
      wake.TryReceive();
      refill = true;
      continue;
    }
    // The limit restarts on every acknowledgement and every newly stored
    // event: a busy relay that keeps acknowledging is never cut off.
    const base::Event events[] = {link.acks.Ready(), wake.Ready(), link.ctx.Done()};
    const base::Clock& clock = link.ticks();
    const auto got = clock.WaitUntil(events, base::SaturatingAdd(clock.Monotonic(), ack_wait));
    if (!got) {
      return base::Failf("no ack for {} events within {}", in_flight.size(), base::FormatDuration(ack_wait));
    }
    if (*got == 2) return base::Ok();
    if (*got == 1) {
      wake.TryReceive();
      refill = true;
      continue;
    }
    auto ack = link.acks.TryTake();
    if (!ack) continue;
    auto it = in_flight.find(EventKey(ack->job_id, ack->seq));
    if (it == in_flight.end()) continue;  // not sent on this connection
    if (auto st = Settle(box, *it->second, ack->error, link.log()); !st) return st;
    in_flight.erase(it);
    if (in_flight.size() <= kRefillAt) refill = true;
  }
}

base::Status ReceiveCommand(const Link& link, const std::optional<GuardCommand>& guard,
                            protocol::JobCommandFrame frame) {
  const Options& o = link.opts;
  const std::string relay_id = frame.command_id;
  // A paired machine stores a signed command under its message id, which
  // the console chose and sealed, so the same message delivered again under
  // another relay id is still a duplicate. The relay's id is acknowledged.
  if (o.chat_key && !frame.command.message_id.empty()) {
    frame.command_id = std::string(kSealedCommandPrefix) + frame.command.message_id;
  }
  if (frame.command_id.empty() || o.inbox == nullptr) {
    o.handler->Command(frame);
    return base::Ok();
  }
  const base::Time now = o.clock->Now();
  const std::string& job = frame.job.id;
  const bool seen = guard && o.guard != nullptr && o.guard->Check(job, *guard, now) == Verdict::kSeen;

  inbox::Decision decision = inbox::Decision::kDuplicateDone;
  if (!seen) {
    auto accepted = o.inbox->Accept(frame, now);
    if (!accepted) {
      link.log().Error("could not store command; not acked, the relay sends it again",
                       {{"job", job}, {"command", frame.command_id}, {"err", accepted.error()}});
      return base::Ok();
    }
    decision = *accepted;
    if (guard && o.guard != nullptr) {
      if (auto st = o.guard->Remember(job, *guard, now); !st) {
        link.log().Error("could not remember a signed command; not acked, the relay sends it again",
                         {{"job", job}, {"command", frame.command_id}, {"err", st.error()}});
        return base::Ok();
      }
    }
  }

  if (decision == inbox::Decision::kNew) {
    o.handler->Command(frame);
  } else {
    link.log().Info("command seen before; acked again, not run twice",
                    {{"job", job}, {"command", frame.command_id}, {"state", inbox::String(decision)}});
  }
  if (relay_id.empty()) return base::Ok();
  return Send(link, protocol::kFrameCommandAck, protocol::CommandAck{relay_id});
}

}  // namespace vorn::connection
