// The text form of a list of checks.
#include <fmt/format.h>

#include "internal/runner/readiness/checks.h"

namespace vorn::readiness {

namespace p = protocol;

std::string_view Symbol(std::string_view status) {
  if (status == p::kCheckOK) return "\u2713";
  if (status == p::kCheckWarn) return "!";
  if (status == p::kCheckFail) return "\u2717";
  if (status == p::kCheckInfo) return "\u00b7";
  return "";
}

std::string Format(const std::vector<p::Check>& checks) {
  std::string out;
  std::string group;
  int problems = 0;
  int warnings = 0;
  for (const p::Check& c : checks) {
    if (c.group != group) {
      out += "\n" + c.group + "\n";
      group = c.group;
    }
    out += fmt::format("  {} {}", Symbol(c.status), c.label);
    if (!c.detail.empty()) out += ": " + c.detail;
    out += "\n";
    if (!c.fix.empty()) out += (c.status == p::kCheckOK ? "      optional: " : "      fix: ") + c.fix + "\n";
    problems += c.status == p::kCheckFail ? 1 : 0;
    warnings += c.status == p::kCheckWarn ? 1 : 0;
  }
  if (problems > 0 || warnings > 0) return out + fmt::format("\n{} problem(s), {} warning(s).\n", problems, warnings);
  return out + "\nAll good: this machine is ready for agent sessions.\n";
}

std::string Worst(const std::vector<p::Check>& checks) {
  std::string_view worst = p::kCheckOK;
  for (const p::Check& c : checks) {
    if (c.status == p::kCheckFail) return std::string(p::kCheckFail);
    if (c.status == p::kCheckWarn) worst = p::kCheckWarn;
  }
  return std::string(worst);
}

}  // namespace vorn::readiness
