// How a run carries its project secrets and hands them to child processes.
//
// The secrets ride on the run's Context as a private copy of the caller's map:
// later changes to the caller's map never reach the run, and nobody changes
// the copy, so any number of tasks may read it at once.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"

namespace vorn::projectsecrets {

// Secret name -> value.
using Values = std::map<std::string, std::string>;

// A child of ctx carrying a copy of values.
base::Context WithValues(const base::Context& ctx, const Values& values);

// The secrets ctx carries, or nullptr when it carries none.
const Values* ValuesOf(const base::Context& ctx);

// "NAME=value" for every secret ctx carries, sorted by name; empty without.
std::vector<std::string> Environment(const base::Context& ctx);

// The environment list without the entries whose name begins with "RELAY_":
// the relay's settings must not reach check commands, watchdogs or agents.
std::vector<std::string> StripRelayEnvironment(const std::vector<std::string>& env);

}  // namespace vorn::projectsecrets
