// Small runs of agent programs that ask them about themselves (version,
// sign-in state, help), shared by the adapters, diagnostics and the runner
// process; and the choice of a default model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace vorn::cliworker {

// How long a probe may run; the program is killed after it.
inline constexpr auto kProbeLimit = std::chrono::seconds(15);
// How long an update of an agent program may run.
inline constexpr auto kUpdateLimit = std::chrono::minutes(10);

struct ProbeResult {
  // Standard output and standard error together, trimmed.
  std::string output;
  // The program exited with status 0 within the limit.
  bool ok = false;
};

// Runs program with args for at most kProbeLimit (killed at the limit or
// when ctx ends). With extra entries the child gets the runner's
// environment followed by them; otherwise it inherits the runner's
// environment unchanged. No process group, no standard input, no filtering:
// a probe is not a turn. Never fails loudly: a missing program is ok=false.
ProbeResult RunProbeEnv(const base::Context& ctx, const std::vector<std::string>& extra_env,
                        const std::string& program, const std::vector<std::string>& args);
ProbeResult RunProbe(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args);

// The first line of the program's "--version" output (standard error
// merged in) that holds a version number, trimmed; the first line when none
// does; "" when it fails or prints nothing.
std::string Version(const base::Context& ctx, const std::string& program);

// The preferred model of a family among names, or "". A name belongs to the
// family when one of its hyphen-separated parts is the family word, or the
// word followed by a digit. The greatest version wins (all digit runs of
// the name, compared as numbers in order; a prefix is smaller), then the
// name with fewer parts, then the earlier name: a dated name beats its
// undated alias, and "gpt-5" beats "gpt-5-mini".
std::string LatestOf(const std::vector<std::string>& models, std::string_view family);

}  // namespace vorn::cliworker
