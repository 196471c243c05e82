/*
 * Seals outgoing job events and the set-up report, leaving only chosen facts readable. SealEvent
 * seals the payload, then copies a few fields into the envelope beside it, with WorkSummary
 * picking those for pull requests, diffs, merges and one kind of log line. A payload that does not
 * parse merely loses its work summary, but it fails a title, status or user event as a whole.
 * SealSetup leaves nothing readable: the whole report goes into one sealed field.
 */
#include "internal/chatcrypto/sealed_events.h"

#include "internal/chatcrypto/binding.h"

namespace vorn::chatcrypto {
namespace {

// The payload decoded as T with the fields outside the summary cleared, so
// that encoding it writes only the summary under the record's own rules.
template <class T, class Clear>
std::optional<base::RawJSON> Summary(const base::RawJSON& payload, Clear clear) {
  // A payload that does not decode gives nullopt, never the raw bytes, so nothing unfiltered
  // reaches the relay.
  auto record = base::FromJSON<T>(payload.bytes);
  if (!record) return std::nullopt;
  clear(*record);
  auto bytes = base::ToJSON(*record);
  if (!bytes) return std::nullopt;
  return base::RawJSON{std::move(*bytes)};
}

}  // namespace

std::optional<base::RawJSON> WorkSummary(const protocol::JobEvent& event) {
  const base::RawJSON& payload = event.payload;
  if (event.type == protocol::kEventPR) {
    // This clears by name, so a field added to PRPayload later stays readable to the relay unless
    // it is cleared here too. The merged case works the same way.
    return Summary<protocol::PRPayload>(payload, [](protocol::PRPayload& p) {
      p.branch.clear();
      p.failed_checks.clear();
    });
  }
  if (event.type == protocol::kEventDiff) {
    return Summary<protocol::DiffPayload>(payload, [](protocol::DiffPayload& p) {
      // Rebuilt from the three counts, so a new DiffPayload field stays out unless it is named
      // here. The new value is complete before it is assigned, so it still reads the old p.
      p = protocol::DiffPayload{.files = p.files, .insertions = p.insertions, .deletions = p.deletions};
    });
  }
  if (event.type == protocol::kEventMerged) {
    return Summary<protocol::MergedPayload>(payload, [](protocol::MergedPayload& p) {
      p.note.clear();
      p.branch.clear();
    });
  }
  if (event.type == protocol::kEventLog) {
    auto text = base::FromJSON<protocol::TextPayload>(payload.bytes);
    // The text after the prefix goes out whole, including any address in it; the record is rebuilt
    // from the text alone, which drops the other fields.
    if (!text || !text->text.starts_with(kClosedUnmergedLog)) return std::nullopt;
    auto bytes = base::ToJSON(protocol::TextPayload{.text = text->text});
    if (!bytes) return std::nullopt;
    return base::RawJSON{std::move(*bytes)};
  }
  return std::nullopt;
}

base::Result<protocol::JobEvent> SealEvent(const Key& key, const protocol::JobEvent& event) {
  EventEnvelope envelope;
  // The payload bytes are sealed as they are, without re-encoding, so the console gets back
  // exactly what was sent.
  auto sealed = key.Seal(event.payload.bytes, EventBinding(event.job_id, event.seq, event.type));
  if (!sealed) return base::Fail(sealed.error());
  envelope.encrypted = std::move(*sealed);
  envelope.sender_seq = event.seq;
  if (auto work = WorkSummary(event)) envelope.work = std::move(*work);

  if (event.type == protocol::kEventTitle) {
    auto payload = base::FromJSON<protocol::TitlePayload>(event.payload.bytes);
    if (!payload) return base::Fail(payload.error());
    // Bound to the job id alone, unlike the payload, so it opens without the event's seq or type.
    // OpenJob uses the same binding for a job's title.
    auto title = key.Seal(payload->title, TitleBinding(event.job_id));
    if (!title) return base::Fail(title.error());
    envelope.title = std::move(*title);
  } else if (event.type == protocol::kEventStatus) {
    auto payload = base::FromJSON<protocol::StatusPayload>(event.payload.bytes);
    if (!payload) return base::Fail(payload.error());
    envelope.status = payload->status;
  } else if (event.type == protocol::kEventUser) {
    auto payload = base::FromJSON<protocol::TextPayload>(event.payload.bytes);
    if (!payload) return base::Fail(payload.error());
    envelope.queued = payload->queued;
  }

  // The copy keeps job_id, seq and type as they were sealed; changing one afterwards would make
  // the payload impossible to open.
  protocol::JobEvent out = event;
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSON(envelope));
  out.payload = base::RawJSON{std::move(bytes)};
  return out;
}

base::Result<protocol::RunnerSetup> SealSetup(const Key& key, std::string_view runner_id,
                                              std::string_view control_nonce,
                                              const std::optional<protocol::RunnerSetup>& report) {
  if (!report) return base::Failf("missing setup report");
  protocol::RunnerSetup inner = *report;
  // Overwrites any nonce in the report, and the next line drops an old sealed text that would
  // otherwise be sealed inside the new one.
  inner.control_nonce = std::string(control_nonce);
  inner.encrypted.clear();
  VORN_ASSIGN_OR_RETURN(std::string bytes, base::ToJSON(inner));
  auto sealed = key.Seal(bytes, SetupBinding(runner_id));
  if (!sealed) return base::Fail(sealed.error());
  protocol::RunnerSetup out;
  out.encrypted = std::move(*sealed);
  return out;
}

}  // namespace vorn::chatcrypto
