// Running gh and git for this package (internal).
//
// Children run through the process runner with the runner's own environment
// plus the given entries (which replace variables of the same name), without
// a process group of their own, and are killed outright when their limit
// passes or ctx ends.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace vorn::ghauth::detail {

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> extra_env;
  base::Duration limit{0};  // zero: none
  bool combined = true;     // standard error joins the output
};

// The detail of a command that ran and failed: what it printed (standard
// output, or both streams in the order written), trimmed.
struct Failure {
  std::string output;
};

// Runs cmd and returns its trimmed output. A command that ran and failed
// gives an error reading its output, or why it stopped when it printed
// nothing (its time limit, a cancellation, a signal, its exit status), with
// a Failure detail; one that could not start gives the start
// error ("start gh: ...") without one.
base::Result<std::string> Exec(const base::Context& ctx, const Command& cmd);

// What a failed command printed; "" when it never ran.
std::string OutputOf(const base::Error& err);

inline std::string TrimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }
inline std::string FirstLine(std::string_view s) { return std::string(base::FirstLine(s)); }

}  // namespace vorn::ghauth::detail
