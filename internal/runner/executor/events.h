// Job events as the engine numbers them: the builders that make an event
// from the number its job's counter hands out, and the counter itself.
//
// Numbering across restarts: a new counter starts at 1, is raised to the
// relay's next number by every start and command, and on first use loads
// the highest number already stored (journal or outbox), so a number is
// never given twice and may skip when the relay is ahead.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/protocol/events.h"
#include "internal/runner/executor/machine.h"

namespace vorn::executor {

// Makes the complete event that gets the number; never fails.
using Builder = std::function<protocol::JobEvent(int64_t seq)>;

protocol::JobEvent StatusEvent(const std::string& job_id, int64_t seq, protocol::JobStatus status,
                               std::string_view reason);
protocol::JobEvent TextEvent(const std::string& job_id, int64_t seq, protocol::EventType type, std::string_view text);
protocol::JobEvent ErrorEvent(const std::string& job_id, int64_t seq, std::string_view message);
// An event of any payload record; the payload is empty when the record
// cannot be encoded.
template <class T>
protocol::JobEvent RecordEvent(const std::string& job_id, int64_t seq, protocol::EventType type, const T& payload) {
  protocol::JobEvent event;
  event.job_id = job_id;
  event.seq = seq;
  event.type = std::move(type);
  event.payload.bytes = PayloadJSON(payload);
  return event;
}

// One job's event numbering. The lock is held from the number through the
// writer, so a job's events reach the sink in the order of their numbers.
class SeqCounter {
 public:
  // load: the highest number already used for the job elsewhere.
  explicit SeqCounter(std::function<int64_t()> load) : load_(std::move(load)) {}

  // Numbers, builds and writes one event under the lock. Neither the
  // builder nor the writer may emit for the same job.
  void Emit(const Builder& build, const std::function<void(const protocol::JobEvent&)>& write);
  // The next number is at least n (no loading).
  void Raise(int64_t n);
  // The number of the job's latest event, or one below the relay's next
  // number when that is higher; 0 when nothing is known.
  int64_t Last();

 private:
  void LoadLocked();

  std::mutex mu_;
  int64_t next_ = 1;     // guarded by mu_
  bool loaded_ = false;  // guarded by mu_
  std::function<int64_t()> load_;
};

}  // namespace vorn::executor
