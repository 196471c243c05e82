// The jobs this runner started from a plain prompt.
//
// A paired machine accepts a "cancel" or "cleanup" without a signature only
// for such a job: one started before the machine was paired, whose prompt
// was never sealed and so cannot sign its stops. The job record inside a
// command frame cannot prove that (the relay can put any plain prompt into
// it), so the fact is recorded when the start itself arrives, on every
// machine, paired or not, and kept for the job's life across restarts.
//
// One empty file per job, named by the job id, in the plain-starts folder;
// it is written through a temporary file and synced before the start is
// handed on.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vorn::commandguard {

class PlainStarts {
 public:
  // Loads the records of dir, creating it (0700, with parents) when missing.
  // Entries whose names are not job ids are left alone. An empty dir keeps
  // the records in RAM only.
  static base::Result<std::unique_ptr<PlainStarts>> Open(const std::string& dir);

  // Records that job_id's start arrived with a plain prompt, on disk first.
  // A malformed job id fails with "plain starts: bad job id %q".
  base::Status Record(std::string_view job_id);
  // Whether job_id's start was recorded as plain.
  bool Has(std::string_view job_id) const;

 private:
  explicit PlainStarts(std::string dir) : dir_(std::move(dir)) {}

  const std::string dir_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> jobs_;  // guarded by mu_
};

}  // namespace vorn::commandguard
