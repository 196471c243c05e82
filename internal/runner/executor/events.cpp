/*
 * Builds status, text and error events around a given number and hands those numbers out. The
 * builders differ only in the payload record they pass to RecordEvent. SeqCounter holds one mutex
 * through numbering, building and writing; Emit and Last load the stored number first, Raise does
 * not.
 */
#include "internal/runner/executor/events.h"

#include <algorithm>

namespace vorn::executor {

protocol::JobEvent StatusEvent(const std::string& job_id, int64_t seq, protocol::JobStatus status,
                               std::string_view reason) {
  protocol::StatusPayload payload;
  payload.status = std::move(status);
  payload.reason = std::string(reason);
  return RecordEvent(job_id, seq, protocol::kEventStatus, payload);
}

protocol::JobEvent TextEvent(const std::string& job_id, int64_t seq, protocol::EventType type, std::string_view text) {
  protocol::TextPayload payload;
  payload.text = std::string(text);
  return RecordEvent(job_id, seq, std::move(type), payload);
}

protocol::JobEvent ErrorEvent(const std::string& job_id, int64_t seq, std::string_view message) {
  return RecordEvent(job_id, seq, protocol::kEventError, protocol::ErrorPayload{std::string(message)});
}

void SeqCounter::LoadLocked() {
  if (loaded_) return;
  loaded_ = true;
  // The larger value wins: raised to 50 with 41 stored, next_ stays 50; raised to 35 with 42
  // stored, it becomes 43.
  if (load_) next_ = std::max(next_, load_() + 1);
}

void SeqCounter::Emit(const Builder& build, const std::function<void(const protocol::JobEvent&)>& write) {
  std::lock_guard lock(mu_);
  LoadLocked();
  const int64_t n = next_++;
  write(build(n));
}

void SeqCounter::Raise(int64_t n) {
  std::lock_guard lock(mu_);
  next_ = std::max(next_, n);
}

int64_t SeqCounter::Last() {
  std::lock_guard lock(mu_);
  LoadLocked();
  return next_ - 1;
}

}  // namespace vorn::executor
