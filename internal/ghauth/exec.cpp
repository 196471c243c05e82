/*
 * Turns a command description into a process run and its result into trimmed text or an error.
 * Exec attaches a Failure to the error of a command that ran, and OutputOf reads it back, so
 * callers can look at the printed text apart from the message.
 */
#include "internal/ghauth/exec.h"

#include <fmt/format.h>

#include "internal/base/process.h"

namespace vorn::ghauth::detail {
namespace {

// Why a command that printed nothing failed: its time limit, a
// cancellation, a signal, or its exit status.
std::string Why(const base::ProcessResult& res, base::Duration limit) {
  // The limit and cancellation are tested first, since a run killed for either can also report a
  // signal.
  if (res.timed_out) return fmt::format("stopped at its time limit of {}", base::FormatDuration(limit));
  if (res.canceled) return "stopped before it finished";
  if (res.term_signal != 0) return "stopped by " + res.StatusText();
  return res.StatusText();
}

}  // namespace

base::Result<std::string> Exec(const base::Context& ctx, const Command& cmd) {
  base::ProcessSpec spec;
  spec.argv = cmd.argv;
  spec.env = base::MergeEnv(base::CurrentEnviron(), cmd.extra_env);
  spec.own_process_group = false;
  spec.kill_grace = base::Duration::zero();
  spec.timeout = cmd.limit;
  spec.merge_stderr = cmd.combined;

  auto res = base::RunProcess(ctx, spec);
  if (!res) return base::Fail(res.error());
  std::string output = TrimSpace(res->stdout_data);
  if (res->Success()) return output;
  std::string message = output.empty() ? Why(*res, cmd.limit) : output;
  // Attached even when the output is empty: Accounts uses its presence to tell a silent run from a
  // gh that never started.
  return base::Fail(base::Error::WithDetail(std::move(message), Failure{std::move(output)}));
}

std::string OutputOf(const base::Error& err) {
  const Failure* f = base::As<Failure>(err);
  return f == nullptr ? "" : f->output;
}

}  // namespace vorn::ghauth::detail
