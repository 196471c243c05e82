// Running gh and git for this package (internal).
//
// Children run with the runner's own environment plus the given entries
// (which replace variables of the same name), without a process group of their
// own, and are killed outright when their limit passes or ctx ends.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"
#include "internal/base/strings.h"

namespace vorn::ghauth::detail {

struct Output {
  bool ok = false;
  // Standard output, or both streams in the order written; trimmed.
  std::string text;
  // Why it failed when it printed nothing: "exit status 1", a start error.
  std::string cause;
};

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> extra_env;
  base::Duration limit{0};  // zero: none
  bool combined = true;     // standard error joins the output
};

Output Exec(const base::Context& ctx, const Command& cmd);

inline std::string TrimSpace(std::string_view s) { return std::string(base::TrimSpace(s)); }
inline std::string FirstLine(std::string_view s) { return std::string(base::FirstLine(s)); }

}  // namespace vorn::ghauth::detail
