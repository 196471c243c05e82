// vorn repo: the terminal's word on the allowlist of runner.json. `add`
// allows a folder under a name, `gate` and `ci` append a check or a CI
// command to a project's settings, and `account` shows or sets the GitHub
// account a project acts as. A running runner re-reads runner.json by
// itself, so nothing here talks to it.
#pragma once

#include <string>

#include "cmd/vorn/dispatch.h"

namespace vorn::cmd {

// vorn repo add|gate|ci|account ...; any other shape is a usage error.
CommandResult CmdRepo(Args args);

// Allows folder (made absolute against the working folder) under name and
// binds it to a GitHub account when one fits; a binding failure is printed
// and the project stays allowed. A folder that is not a directory changes
// nothing; one that starts with an unexpanded "~" is said to be one.
CommandResult CmdRepoAdd(const std::string& name, const std::string& folder);

// Appends command to the gates (check commands) or the CI commands of an
// allowlisted project, unexamined and even when already listed. A project
// off the allowlist changes nothing.
CommandResult AddGate(const std::string& project, const std::string& command);
CommandResult AddCI(const std::string& project, const std::string& command);

// Shows the project's account (empty login) or binds the project to login.
// A running runner reads the new binding on its next account pass.
CommandResult CmdRepoAccount(const std::string& project, const std::string& login);

}  // namespace vorn::cmd
