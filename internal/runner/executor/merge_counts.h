// A job's merge counters: the attempts of the current merge request and the
// conflict-resolution rounds spent since the job last merged. They live in
// memory with the job's actor; a restart or a retired actor starts both at
// zero again.
#pragma once

#include <mutex>

namespace vorn::executor {

// A merge request stops trying once this many attempts were made.
inline constexpr int kMergeAttemptLimit = 4;

inline bool MergeAttemptsExhausted(int made) { return made >= kMergeAttemptLimit; }

class MergeCounters {
 public:
  // A new merge request: attempts from zero unless it resumes the ongoing
  // one (after the agent's conflict turn). Rounds are kept.
  void BeginMergeRequest(bool resuming) {
    std::lock_guard lock(mu_);
    if (!resuming) attempts_ = 0;
  }
  // The attempts made before this one; counts this one.
  int CountMergeAttempt() {
    std::lock_guard lock(mu_);
    return attempts_++;
  }
  void CountResolveRound() {
    std::lock_guard lock(mu_);
    ++rounds_;
  }
  // A merge went through: both back to zero.
  void EndMergeRequest() {
    std::lock_guard lock(mu_);
    attempts_ = 0;
    rounds_ = 0;
  }
  struct Tally {
    int rounds = 0;
    int attempts = 0;
  };
  Tally Counts() const {
    std::lock_guard lock(mu_);
    return {rounds_, attempts_};
  }
  int Rounds() const {
    std::lock_guard lock(mu_);
    return rounds_;
  }

 private:
  mutable std::mutex mu_;
  int attempts_ = 0;  // guarded by mu_
  int rounds_ = 0;    // guarded by mu_
};

}  // namespace vorn::executor
