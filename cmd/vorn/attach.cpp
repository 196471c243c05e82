// vorn attach.
#include "cmd/vorn/attach.h"

#include <cstdio>

#include <fmt/format.h>

#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {

CommandResult CmdAttach(const base::Context& ctx, Args args) {
  base::FlagSet flags("attach");
  bool no_follow = false;
  flags.BoolVar(&no_follow, "no-follow", false, "print the log and exit");
  if (auto ended = ParseFlags(flags, args, /*words_follow=*/true)) return *ended;
  const std::vector<std::string> words = flags.Args();
  if (words.size() != 1) {
    return UsageError("attach",
                      words.empty() ? "say which job" : fmt::format("unexpected argument {}", base::GoQuote(words[1])));
  }
  const journal::Journal jobs{.dir = paths::JobsDir()};
  VORN_ASSIGN_OR_RETURN(const protocol::Job job, jobs.LoadJob(words[0]));
  fmt::print("{} \u00b7 {} \u00b7 {}\ntask \u203a {}\n\n", job.id, job.repo, job.cli, job.prompt);
  std::fflush(stdout);
  // Each line goes out at once: the owner may be watching through a pipe.
  VORN_RETURN_IF_ERROR(jobs.Follow(ctx, job.id, !no_follow, [](const protocol::JobEvent& event) {
    fmt::print("{}\n", journal::Format(event));
    std::fflush(stdout);
  }));
  return kExitOK;
}

}  // namespace vorn::cmd
