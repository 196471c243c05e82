// Running a project's check commands: the owner's gates, the command steps of
// the project's pipeline and the CI commands run on the machine.
//
// Each command runs as `sh -c <command>` in the given folder, one after
// another, and the run stops at the first failure. Only failed commands keep
// output, and only its redacted tail, so a report stays small however much a
// command prints.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/time.h"

namespace vorn::checks {

// How long one command may run.
inline constexpr base::Duration kCommandLimit = std::chrono::minutes(15);
// How long a killed command's output may stay open (held by a descendant that
// left the group) before reading stops.
inline constexpr base::Duration kOutputWait = std::chrono::seconds(5);
// Bytes of output a failed command keeps: its last ones.
inline constexpr size_t kOutputKeep = 4000;

struct Result {
  // The command text as passed in.
  std::string command;
  // The command exited with status 0.
  bool passed = false;
  // Empty when passed. Otherwise standard output and error interleaved,
  // secrets redacted, cut to the last kOutputKeep bytes behind "…", and
  // preceded by "timed out after <limit>\n" when the limit ended it.
  std::string output;
};

struct Report {
  // One per command the run came to (started or tried), in order.
  std::vector<Result> results;

  // Every result passed; an empty report counts as passed.
  bool Passed() const;
  // The results that did not pass, in order.
  std::vector<Result> Failures() const;
};

// Called with the command text just before each command starts.
using StartFn = std::function<void(const std::string& command)>;

// Told of every command a Shell starts, from the moment it runs until it
// has been reaped: a command runs in a process group of its own, so a
// runner killed meanwhile leaves it running beside the run that comes next
// in the same folder, and the next runner ends exactly the commands such a
// record names (see delivery::GitRecord). Called from any thread.
using CommandRecord = base::StartedProcesses;

class Runner {
 public:
  virtual ~Runner() = default;
  // Never fails as a whole: a command that cannot start is a failed result.
  // A cancelled ctx ends the running command and the loop; callers tell a
  // cancellation from a failure by their own context, not by the report.
  virtual Report Run(const base::Context& ctx, const std::string& folder, const std::vector<std::string>& commands,
                     const StartFn& start) = 0;
};

// The runner of real shell commands. It holds only its limits, so one Shell
// serves the runs of many jobs at once; each call runs its commands on the
// calling thread.
class Shell : public Runner {
 public:
  // The defaults are the production limits; tests shorten them.
  // record, when given, is told of every command.
  explicit Shell(base::Duration limit = kCommandLimit, base::Duration output_wait = kOutputWait,
                 std::shared_ptr<CommandRecord> record = nullptr)
      : limit_(limit), output_wait_(output_wait), record_(std::move(record)) {}

  Report Run(const base::Context& ctx, const std::string& folder, const std::vector<std::string>& commands,
             const StartFn& start) override;

 private:
  Result RunOne(const base::Context& ctx, const std::string& folder, const std::string& command) const;

  base::Duration limit_;
  base::Duration output_wait_;
  std::shared_ptr<CommandRecord> record_;
};

// The prompt that asks the agent to fix the failed results; passed results
// add nothing.
std::string FixPrompt(const std::vector<Result>& results);

}  // namespace vorn::checks
