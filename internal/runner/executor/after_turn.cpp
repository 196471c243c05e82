#include "internal/runner/executor/after_turn.h"

#include "internal/runner/executor/resume.h"

namespace vorn::executor {
namespace {

std::optional<protocol::StatusPayload> StatusPayloadOf(const protocol::JobEvent& event) {
  if (!protocol::StatusOf(event)) return std::nullopt;
  auto status = base::FromJSON<protocol::StatusPayload>(event.payload.bytes);
  if (!status) return std::nullopt;
  return *std::move(status);
}

bool ResumedBy(std::string_view reason) {
  return reason == kResumedReason || reason == kDeliveryResumedReason || reason == kStartedAgainReason;
}

}  // namespace

Owed OwedAfter(const AfterTurnNote& note, const std::vector<protocol::JobEvent>& events) {
  // The turns after the note, a resumed one continuing the one it resumes:
  // the first turn ends at the first status that is neither "running" nor a
  // restart's.
  bool began = false;
  for (const protocol::JobEvent& event : events) {
    if (event.seq <= note.after_seq) continue;
    std::optional<protocol::StatusPayload> status = StatusPayloadOf(event);
    if (!status) continue;
    if (status->status == protocol::JobStatus::kRunning) {
      began = began || status->message_ids.has_value();
      continue;
    }
    if (!began) continue;
    if (ResumedBy(status->reason)) continue;
    const bool well =
        status->status == protocol::JobStatus::kDone || status->status == protocol::JobStatus::kAwaitingInput;
    return well ? Owed::kNow : Owed::kDropped;
  }
  return began ? Owed::kWithTurn : Owed::kTurnFirst;
}

std::string OwedWhat(const protocol::CommandKind& kind) {
  switch (kind.value()) {
    case protocol::CommandKind::kMerge: return "merging the pull request";
    case protocol::CommandKind::kReady: return "marking the pull request ready";
    default: return std::string(kind.text());
  }
}

bool KeptUntilItEnds(const protocol::CommandKind& kind) {
  return kind == protocol::CommandKind::kMerge || kind == protocol::CommandKind::kReady;
}

}  // namespace vorn::executor
