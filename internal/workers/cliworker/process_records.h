// Records of running agent processes, so that a restarted runner can stop
// the agents its previous life left behind.
//
// One file per job while its agent runs, in the folder agent-processes of
// the home folder (0700): "<job id>.pid" (0600) holding the process id, a
// blank, the program's base name and a line feed. Every agent leads its own
// process group, so the process id is also the group id. The load monitor
// reads the same files to tell which process groups are agents.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace vorn::cliworker {

// A parsed record: the process (and group) id and the program's base name.
struct ProcessRecord {
  pid_t pid = 0;
  std::string program;
};

// "<pid> <program>" with exactly two blank-separated fields and a decimal
// process id greater than 1; nullopt otherwise.
std::optional<ProcessRecord> ParseProcessRecord(std::string_view content);

class ProcessRecords {
 public:
  // stop_grace: how long a leftover group gets between SIGTERM and SIGKILL.
  explicit ProcessRecords(std::string dir, base::Duration stop_grace = std::chrono::seconds(5))
      : dir_(std::move(dir)), stop_grace_(stop_grace) {}

  // Writes the job's record; does nothing without a folder. A run never
  // fails because of its record, so failures are ignored.
  void Started(const std::string& job_id, pid_t pid, const std::string& program) const;
  // Removes the job's record; failures are ignored.
  void Ended(const std::string& job_id) const;

  // At runner start, before interrupted turns resume: consumes every record
  // (in name order) and stops each group that still runs the recorded
  // program (SIGTERM, then SIGKILL after the grace period), one after the
  // other. Returns the ids of the jobs whose agents it stopped. Records
  // naming a process that no longer leads its group, or one now running
  // another program (its id reused), are removed and their processes left
  // alone.
  std::vector<std::string> KillLeftovers() const;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  base::Duration stop_grace_;
};

}  // namespace vorn::cliworker
